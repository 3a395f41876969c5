// Escaping of text placed into markup: "&", "<" and ">" always, the two quote characters where the text
// goes into a quoted attribute value.
#pragma once

#include <string>
#include <string_view>

namespace zelto::desktop {

std::string escape_markup(std::string_view text, bool quotes);

}  // namespace zelto::desktop
