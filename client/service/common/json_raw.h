// A member of a JSON object taken as the text it was sent as: a payload passed on this way keeps its key
// order, its numbers (however long) and its escapes, which decoding and encoding again would change.
#pragma once

#include <optional>
#include <string_view>

namespace zelto::common {

// The text of the value of member `key` of the object `object_text`, without the white space around it;
// the last one when the key repeats, as decoders keep the last. Nothing when the member is absent or the
// text is not an object. `object_text` must be well-formed JSON (the caller has parsed it once).
std::optional<std::string_view> RawObjectMember(std::string_view object_text, std::string_view key);

}  // namespace zelto::common
