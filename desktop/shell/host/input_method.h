// Which input method the window's text fields use.
#pragma once

namespace zelto::desktop {

// GTK picks the X input method (XIM) by itself in Chinese, Japanese, Korean and Thai locales; with no
// input-method server to talk to, the web view stops painting once a text field takes focus. When the
// environment names no input method at all (neither GTK_IM_MODULE nor XMODIFIERS), the program uses GTK's
// own simple input context. Call before GTK starts; true when that choice was made.
bool use_simple_input_method_without_framework();

}  // namespace zelto::desktop
