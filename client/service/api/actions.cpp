/*
 * Maps action names from the interface to handlers that decode JSON parameters, call the cloud
 * through the default Client and turn its envelope into an ActionResponse. ParamsReader reads the
 * parameters and records only the first type mismatch. Log-in and registration replace any UDID
 * with the one from config before posting. Every handler that can get an access token back passes
 * the envelope through KeepTokenAndAnswer, so the token is stored before the interface sees
 * success. ExecAction looks the name up in a table built once; an unknown name gets 400 and no
 * request is made.
 */
#include "client/service/api/actions.h"

#include <functional>
#include <map>
#include <optional>

#include "client/service/api/client.h"
#include "client/service/common/format.h"
#include "client/service/core/config/device_id.h"
#include "client/service/core/config/token.h"
#include "client/service/log/log.h"

namespace zelto::api {
namespace {

using Json = nlohmann::json;
using HandlerFunc = std::function<ActionResponse(Client&, std::string_view raw_params)>;

// Builds an answer with no RequestID and no Data, so ToJSONText writes only "code" and "message".
ActionResponse Answer(std::int64_t code, std::string message) {
  ActionResponse response;
  response.Code = code;
  response.Message = std::move(message);
  return response;
}

// Carries the cloud's code, message and raw data text over unchanged; Data stays empty when the
// envelope had no data member, so no "data" key is written.
ActionResponse FromEnvelope(const Response& envelope) {
  ActionResponse response = Answer(envelope.Code, envelope.Message);
  if (envelope.Data) response.Data = *envelope.Data;
  return response;
}

// Decoding the way the interface's records are read everywhere: keys match letter case ignored (an exact
// match first), unknown keys are ignored, absent or null keys leave the field empty, and a value of another
// JSON type is an error.
class ParamsReader {
 public:
  // Empty text or a literal null leaves object_ null without an error, so every field stays empty.
  // Any other non-object, such as [1], records the message with the library's kind name and also
  // leaves object_ null, so later lookups all return nullptr.
  ParamsReader(std::string_view raw, std::string_view record) : record_(record) {
    if (raw.empty()) return;
    Json value = Json::parse(raw, nullptr, false);
    if (value.is_null()) return;
    if (!value.is_object()) {
      error_ =
          common::Sprintf("json: cannot unmarshal %s into Go value of type api.%s", GoKind(value), record);
      return;
    }
    object_ = std::move(value);
  }

  // An absent or null key leaves `out` as it was. A non-string value records a mismatch and also
  // leaves `out` unchanged, so decoding goes on and later keys are still read.
  void Text(std::string_view key, std::string& out) {
    const Json* value = Find(key);
    if (value == nullptr || value->is_null()) return;
    if (!value->is_string()) return Mismatch(*value, key, "string");
    out = value->get<std::string>();
  }

  // Copies any JSON value, null included, into the ordered type by dumping and parsing again. An
  // absent key leaves `out` untouched; for handleAPIRequest that means a null body, which Request
  // sends without encoded text.
  void Any(std::string_view key, nlohmann::ordered_json& out) {
    if (const Json* value = Find(key)) out = nlohmann::ordered_json::parse(value->dump());
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // Both true and false map to "bool" and every numeric kind maps to "number"; everything else
  // uses the library's type name, e.g. "array" for [1].
  static std::string GoKind(const Json& value) {
    if (value.is_boolean()) return "bool";
    if (value.is_number()) return "number";
    return value.type_name();
  }

  // An exact key wins. Otherwise the first key equal under byte-wise tolower is used, in the
  // object's iteration order. For example, with {"EMAIL":"x"}, Find("email") returns "x".
  const Json* Find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    if (const auto exact = object_.find(key); exact != object_.end()) return &*exact;
    for (const auto& [name, value] : object_.items()) {
      if (name.size() == key.size() && std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return &value;
      }
    }
    return nullptr;
  }

  // Keeps only the first mismatch, so the message names the earliest bad key in the order Decode
  // reads them.
  void Mismatch(const Json& value, std::string_view key, std::string_view type) {
    if (!error_) {
      error_ = common::Sprintf("json: cannot unmarshal %s into Go struct field %s.%s of type %s",
                               GoKind(value), record_, key, type);
    }
  }

  std::string record_;
  Json object_;
  std::optional<std::string> error_;
};

struct LoginParams {
  std::string Email, VerificationCode, Remark, InviteCode, Language, UDID;

  // Returns the first decode error, or nullopt. Fields read before and after a mismatch still hold
  // their decoded values.
  static std::optional<std::string> Decode(std::string_view raw, LoginParams& out) {
    ParamsReader reader(raw, "LoginParams");
    reader.Text("email", out.Email);
    reader.Text("verificationCode", out.VerificationCode);
    reader.Text("remark", out.Remark);
    reader.Text("inviteCode", out.InviteCode);
    reader.Text("language", out.Language);
    reader.Text("udid", out.UDID);
    return reader.error();
  }

  // ordered_json fixes the key order: email, verificationCode and remark always (even when empty),
  // then inviteCode and language only when non-empty, then udid.
  nlohmann::ordered_json ToJSON() const {
    nlohmann::ordered_json ordered{
        {"email", Email}, {"verificationCode", VerificationCode}, {"remark", Remark}};
    if (!InviteCode.empty()) ordered["inviteCode"] = InviteCode;
    if (!Language.empty()) ordered["language"] = Language;
    ordered["udid"] = UDID;
    return ordered;
  }
};

struct RegisterParams {
  std::string InviteCode, Remark, UDID;

  // Same reading rules as LoginParams; the caller ignores the returned error.
  static std::optional<std::string> Decode(std::string_view raw, RegisterParams& out) {
    ParamsReader reader(raw, "RegisterParams");
    reader.Text("inviteCode", out.InviteCode);
    reader.Text("remark", out.Remark);
    reader.Text("udid", out.UDID);
    return reader.error();
  }

  // Remark and udid are always sent, even when empty; inviteCode only when set.
  nlohmann::ordered_json ToJSON() const {
    nlohmann::ordered_json ordered;
    if (!InviteCode.empty()) ordered["inviteCode"] = InviteCode;
    ordered["remark"] = Remark;
    ordered["udid"] = UDID;
    return ordered;
  }
};

// The access token of a successful log-in, registration or refresh; empty when "data" holds none.
std::string AccessTokenOf(const Response& envelope) {
  // Needs code 0 and a data member that parses to an object holding a string accessToken. Anything
  // else, including data that fails to parse, yields empty, and then nothing is stored.
  if (envelope.Code != 0 || !envelope.Data) return {};
  const Json data = Json::parse(*envelope.Data, nullptr, false);
  if (!data.is_object()) return {};
  const auto token = data.find("accessToken");
  if (token == data.end() || !token->is_string()) return {};
  return token->get<std::string>();
}

// Keeps the token the cloud handed out. A token that is not this device's or cannot be saved turns the
// answer into a failure: the interface would otherwise believe it is logged in.
ActionResponse KeepTokenAndAnswer(const Response& envelope, std::string_view handler) {
  // Without a token the envelope is answered unchanged, so a failed log-in passes the cloud's own
  // code and message through.
  const std::string token = AccessTokenOf(envelope);
  if (!token.empty()) {
    // When saving fails, the cloud's data is dropped and the answer becomes 500 with the store's
    // message.
    if (common::Status stored = config::SetJ6Token(token); !stored) {
      log::Error("[api] %s: SetJ6Token failed: %v", handler, stored.error());
      return Answer(500, stored.error().Message());
    }
  }
  return FromEnvelope(envelope);
}

// A decode error stops with 400 before any request. Any UDID in the parameters is replaced by
// config's, and an empty one stops with 500. The log-in request carries no token.
ActionResponse handleLogin(Client& client, std::string_view raw) {
  LoginParams params;
  if (auto error = LoginParams::Decode(raw, params)) {
    log::Error("[api] handleLogin: parse error: %v", common::Error(*error));
    return Answer(400, common::Sprintf("invalid login parameters: %v", common::Error(*error)));
  }
  params.UDID = config::GetJ6UDID();
  if (params.UDID.empty()) return Answer(500, "device UDID not available");
  log::Info("[api] handleLogin: email=%s", MaskEmail(params.Email));

  auto envelope = client.Request("POST", "/api/auth/login", params.ToJSON(), "");
  if (!envelope) {
    log::Error("[api] handleLogin: %v", envelope.error());
    return Answer(500, envelope.error().Message());
  }
  return KeepTokenAndAnswer(*envelope, "handleLogin");
}

// Unlike log-in, decode errors are ignored here: whatever fields did decode are sent, and
// malformed input registers with an empty invite code and remark.
ActionResponse handleRegister(Client& client, std::string_view raw) {
  RegisterParams params;
  (void)RegisterParams::Decode(raw, params);
  params.UDID = config::GetJ6UDID();
  if (params.UDID.empty()) return Answer(500, "device UDID not available");
  auto envelope = client.Request("POST", "/api/auth/register-device", params.ToJSON(), "");
  if (!envelope) return Answer(500, envelope.error().Message());
  return KeepTokenAndAnswer(*envelope, "handleRegister");
}

// Decode errors are not checked. A mismatched, null or absent refreshToken leaves the string
// empty, which gives 400.
ActionResponse handleRefreshToken(Client& client, std::string_view raw) {
  std::string refresh_token;
  ParamsReader reader(raw, "RefreshTokenParams");
  reader.Text("refreshToken", refresh_token);
  if (refresh_token.empty()) return Answer(400, "refreshToken is required");
  auto envelope = client.Request("POST", "/api/auth/refresh",
                                 nlohmann::ordered_json{{"refreshToken", refresh_token}}, "");
  if (!envelope) return Answer(500, envelope.error().Message());
  return KeepTokenAndAnswer(*envelope, "handleRefreshToken");
}

// Uses neither client nor parameters. The test shows a second logout, with no token left, still
// answers success.
ActionResponse handleLogout(Client&, std::string_view) {
  if (common::Status cleared = config::ClearJ6Token(); !cleared)
    return Answer(500, cleared.error().Message());
  return Answer(0, "success");
}

// Method defaults to GET and is not checked here. Client::Request validates it, so "GE T" comes
// back as 500 rather than 400.
ActionResponse handleAPIRequest(Client& client, std::string_view raw) {
  std::string method, path;
  nlohmann::ordered_json body;
  ParamsReader reader(raw, "APIRequestParams");
  reader.Text("method", method);
  reader.Text("path", path);
  reader.Any("body", body);
  // An empty or mismatched path gives 400. So does a non-object such as [1], because every field
  // then stays empty.
  if (method.empty()) method = "GET";
  if (path.empty()) return Answer(400, "path is required");
  // The root service fetches only from the cloud's own entry on behalf of a local caller.
  if (path.starts_with("http://") || path.starts_with("https://")) return Answer(400, "invalid path");

  // The stored token is offered on every call, but Request attaches it only when the URL's origin
  // equals the https entry's.
  auto envelope = client.Request(method, path, body, config::GetJ6Token());
  if (!envelope) return Answer(500, envelope.error().Message());
  return FromEnvelope(*envelope);
}

// The static local is initialized once, even under concurrent first calls. std::less<> lets find
// take the string_view without building a std::string.
const std::map<std::string, HandlerFunc, std::less<>>& ActionTable() {
  static const std::map<std::string, HandlerFunc, std::less<>> table{
      {"login", handleLogin},   {"register", handleRegister},      {"refresh_token", handleRefreshToken},
      {"logout", handleLogout}, {"api_request", handleAPIRequest},
  };
  return table;
}

}  // namespace

// The replace handler turns invalid UTF-8 in Message into U+FFFD instead of throwing. Data is
// spliced in as text: head {"code":0,"message":"ok"} with Data {"a":1} gives
// {"code":0,"message":"ok","data":{"a":1}}. The head always ends in '}', so pop_back removes
// exactly that brace.
std::string ActionResponse::ToJSONText() const {
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  if (!RequestID.empty()) head["request_id"] = RequestID;
  head["code"] = Code;
  head["message"] = Message;
  std::string text = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (Data.empty()) return text;
  text.pop_back();  // the closing brace
  text += ",\"data\":";
  text += Data;
  text += '}';
  return text;
}

std::string MaskEmail(std::string_view email) {
  if (email.empty()) return {};
  const auto at = email.rfind('@');
  // The whole first character, however many bytes it takes in UTF-8.
  std::size_t first = 1;
  while (first < email.size() && (static_cast<unsigned char>(email[first]) & 0xC0) == 0x80) ++first;
  std::string masked(email.substr(0, first));
  masked += "***";
  if (at != std::string_view::npos) masked += email.substr(at);
  return masked;
}

// Unknown names are logged at Info and get 400. Every action, known or not, is logged at Debug
// after it runs. Each handler gets the shared default client.
ActionResponse ExecAction(std::string_view action, std::string_view raw_params) {
  ActionResponse response;
  const auto& table = ActionTable();
  if (const auto handler = table.find(action); handler == table.end()) {
    log::Info("[api] unknown action: %s", action);
    response = Answer(400, "Unknown action: " + std::string(action));
  } else {
    response = handler->second(getDefaultClient(), raw_params);
  }
  log::Debug("[api] action: %s", action);
  return response;
}

}  // namespace zelto::api
