// answers: the well-formed answers of pellidor-echo, composed as bytes.
//
// Pure functions of their arguments; safe from every loop thread.
#pragma once

#include <string>
#include <string_view>

#include "echo_config.h"

namespace echo {

inline constexpr std::string_view kContinue = "ICAP/1.0 100 Continue\r\n\r\n";

// A status answer without body: status line, ISTag, "Connection: close"
// when `close`, "Encapsulated: null-body=0".
std::string StatusAnswer(int status, std::string_view istag, bool close);
// The OPTIONS answer the settings describe.
std::string OptionsAnswer(const Config& cfg, bool close);
// The head of the echo answer: the echoed HTTP header block `block` (the
// request block for REQMOD, the response block for RESPMOD) and, when
// `has_body`, a body section after it.
std::string EchoHead(bool reqmod, std::string_view block, bool has_body, std::string_view istag,
                     bool close);

}  // namespace echo
