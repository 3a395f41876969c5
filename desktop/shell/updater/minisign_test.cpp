/*
 * Checks the minisign code against fixed files: a public key, prehashed and legacy signatures of
 * one package, a signature of another file and a signature from a second key. Each verify case
 * runs through the base64-wrapped entry point and the plain signature-file entry point, which must
 * agree. Each case then checks either the trusted comment or a part of the failure text.
 */
#include "desktop/shell/updater/minisign.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace zelto::desktop::minisign {
namespace {

// Made with Debian's minisign 0.11: `minisign -G -W` (keys A and B), `minisign -S [-l] -t <comment>`.
constexpr std::string_view kKeyA =
    "untrusted comment: minisign public key FE95D62999A2CD67\n"
    "RWRnzaKZKdaV/rVGLFmrUqdZyAU/aqkrfdZ+mYG5pAb/gZCMhByRS/v+\n";
constexpr std::string_view kPackage = "zelto update package\n";
// Prehashed signature of kPackage with key A, trusted comment "file:pkg.bin".
constexpr std::string_view kSignedA =
    "untrusted comment: signature from minisign secret key\n"
    "RURnzaKZKdaV/nl5VFz7wXpc6FgaUuhRtZpTygDDPsXkvTfEwZqsDUzZT+63ex+Nt2g9Nd07DeiIhpsucdxVE2WkxBPkySyZRwI=\n"
    "trusted comment: file:pkg.bin\n"
    "b/xEUSADlwyXtSoshpRDip21fqa5WT6VvbjeoeMu+Nbo5MWXkkNqOKn/6/IAMA6fKoUSnIA/9HiVHkpf6AwDAw==\n";
// The legacy form (-l): the package itself is signed.
constexpr std::string_view kSignedALegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWRnzaKZKdaV/uUN1EDvX3T5Kerp0ftJTUwvAYUgdDmSJ+3mnLO+FhgFJCUolammz1DiFDK/JrCwXU+X2FezoPaJRnexfW4ZmgY=\n"
    "trusted comment: legacy\n"
    "m4IdJzEveY27bmAYxNjxuxV7VqG0qFoiwhL5IUxHNFJgXoy3lIULjB8Aq8n1eovuqvg3OW+o73RCCQGdab6qDA==\n";
// Key A's signature of another file, with the same trusted comment.
constexpr std::string_view kSignedAOtherFile =
    "untrusted comment: signature from minisign secret key\n"
    "RURnzaKZKdaV/jYhSyvKCDRSdtZNQeEcn+9VaQS1O7yNC0lZdmodx9CEFj9SU2qoYP6eaWh6NXw2BLx1fcDZVXoOGsvC+ruyAws=\n"
    "trusted comment: file:pkg.bin\n"
    "+0nK7LkkxilgVf6IQqWeGkpJgOTBeRVxiXjHKShUFnidcZsBB1nSeiKEq9kCw4PXQBK3dzsPQ5m8o0JeUINFCg==\n";
// Key B (595BF8C3FB655840) signing kPackage.
constexpr std::string_view kSignedB =
    "untrusted comment: signature from minisign secret key\n"
    "RURAWGX7w/hbWT49+Rq6YxkJfc1coFCnTkeA3dwXry8hrqvNnD2yCSuGDJ0ZrXcT37wASjOqHhZX/HqWkhlm8CsarbpjOKD/5wA=\n"
    "trusted comment: file:pkg.bin\n"
    "WHfppokYZRQ/UY683ifEJm8mlSOC2sJ0IfKsVTEIGh6OrPc5g4/E5oOIcQzBDfyf+FxZGIak/QZdu1iojK1sAQ==\n";

// Adds the outer base64 layer that the settings carry, using GLib's encoder; the result is copied
// and GLib's buffer is freed.
std::string base64(std::string_view text) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

// Replaces only the first occurrence; if the pattern is absent, std::string::replace throws
// std::out_of_range, so a mistyped case fails loudly.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  out.replace(out.find(from), from.size(), to);
  return out;
}

// EXPECT lets the test go on, but after a failed parse std::get throws std::bad_variant_access.
PublicKey key_a() {
  auto key = parse_public_key(base64(kKeyA));
  EXPECT_TRUE(std::holds_alternative<PublicKey>(key)) << std::get<std::string>(key);
  return std::get<PublicKey>(key);
}

TEST(MinisignTest, PublicKey) {
  EXPECT_EQ(key_id_text(key_a().key_id), "FE95D62999A2CD67");
  // The bad inputs are: text that is not base64, the key line alone without its comment line, the
  // key line with characters near its start changed, and the key line one character short.
  for (std::string bad :
       {std::string("not base64!"), base64("RWRnzaKZKdaV/rVGLFmrUqdZyAU/aqkrfdZ+mYG5pAb/gZCMhByRS/v+"),
        base64(replaced(kKeyA, "RWRnza", "RWNnza")), base64(replaced(kKeyA, "/v+\n", "/v\n"))}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_public_key(bad))) << bad;
  }
}

TEST(MinisignTest, VerifyTable) {
  std::string flipped(kPackage);
  // Flips the lowest bit of the fourth byte, so the data differs from the signed package in a
  // single bit.
  flipped[3] ^= 0x01;
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* expect;  // trusted comment, or a part of the failure
    bool ok;
  };
  const Case cases[] = {
      {"prehashed", std::string(kSignedA), std::string(kPackage), "file:pkg.bin", true},
      {"legacy", std::string(kSignedALegacy), std::string(kPackage), "legacy", true},
      {"windows line ends", replaced(replaced(kSignedA, "\ntrusted", "\r\ntrusted"), "=\n", "=\r\n"),
       std::string(kPackage), "file:pkg.bin", true},
      {"flipped byte", std::string(kSignedA), flipped, "does not match the package", false},
      {"flipped byte, legacy", std::string(kSignedALegacy), flipped, "does not match the package", false},
      {"another file's signature", std::string(kSignedAOtherFile), std::string(kPackage),
       "does not match the package", false},
      {"wrong key id", std::string(kSignedB), std::string(kPackage),
       "made with key 595BF8C3FB655840, not with the configured key FE95D62999A2CD67", false},
      {"edited trusted comment", replaced(kSignedA, "file:pkg.bin", "file:pkg.bin2"), std::string(kPackage),
       "trusted comment signature does not match", false},
      {"missing trusted comment", replaced(kSignedA, "trusted comment: ", "comment: "), std::string(kPackage),
       "not a minisign signature file", false},
      {"truncated signature line", replaced(kSignedA, "RwI=", "="), std::string(kPackage), "malformed",
       false},
      {"unknown algorithm", replaced(kSignedA, "RURnzaKZ", "RUVnzaKZ"), std::string(kPackage), "algorithm",
       false},
  };
  const PublicKey key = key_a();
  for (const auto& c : cases) {
    auto result = verify(key, base64(c.signature), c.data);
    // The plain signature-file entry point must give exactly the same result as the base64 one in
    // every case.
    EXPECT_EQ(verify_signature_file(key, c.signature, c.data), result) << c.name;
    // ASSERT ends the test at the first case whose outcome is the wrong kind, and prints the
    // failure text.
    ASSERT_EQ(result.index() == 0, c.ok)
        << c.name << ": " << (result.index() == 0 ? "" : std::get<1>(result));
    if (c.ok) {
      EXPECT_EQ(std::get<0>(result), c.expect) << c.name;
    } else {
      EXPECT_NE(std::get<1>(result).find(c.expect), std::string::npos)
          << c.name << ": " << std::get<1>(result);
    }
  }
  // Text that is not base64 fails in the outer layer before any line is read.
  EXPECT_EQ(verify(key, "%%%", kPackage).index(), 1u);
}

}  // namespace
}  // namespace zelto::desktop::minisign
