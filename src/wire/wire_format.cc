// The wire format's names (errors, methods, reason phrases) and its small
// text helpers.
#include "wire/wire_format.h"

#include "wire/wire_internal.h"

namespace icap {

using wire_internal::CaseFoldEqual;
using wire_internal::Trim;

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new WireError without a case here. A value outside the enum leaves the switch and gets the text
// after it. The pointer refers to a string literal: it stays valid for the whole run and must not
// be freed.
const char* WireErrorName(WireError error) {
  switch (error) {
    case WireError::kNone:
      return "no error";
    case WireError::kBadLineEnd:
      return "bad line end";
    case WireError::kBadCharacter:
      return "control character in line";
    case WireError::kLineTooLong:
      return "line too long";
    case WireError::kBlockTooLarge:
      return "header block too large";
    case WireError::kTooManyFields:
      return "too many header fields";
    case WireError::kEmptyStartLine:
      return "empty start line";
    case WireError::kBadVersion:
      return "bad protocol version";
    case WireError::kBadStatusCode:
      return "bad status code";
    case WireError::kBadStartLine:
      return "bad start line";
    case WireError::kBadMethod:
      return "bad method";
    case WireError::kBadUri:
      return "bad request URI";
    case WireError::kBadHeaderField:
      return "bad header field";
    case WireError::kFoldedHeader:
      return "folded header line";
    case WireError::kBadEncapsulated:
      return "bad Encapsulated syntax";
    case WireError::kEncapsulatedUnknownName:
      return "unknown Encapsulated section";
    case WireError::kEncapsulatedBadOrder:
      return "Encapsulated sections out of order";
    case WireError::kEncapsulatedNoBody:
      return "Encapsulated without a final body entry";
    case WireError::kEncapsulatedNotAllowed:
      return "Encapsulated section not allowed here";
    case WireError::kBadChunkSize:
      return "bad chunk size";
    case WireError::kChunkSizeTooLarge:
      return "chunk size too large";
    case WireError::kBadChunkExtension:
      return "bad chunk extension";
    case WireError::kBadChunkEnd:
      return "chunk data not followed by CRLF";
    case WireError::kTrailerTooLarge:
      return "trailer too large";
  }
  return "unknown error";
}

std::string_view MethodName(Method m) {
  static constexpr std::string_view kNames[] = {"OPTIONS", "REQMOD", "RESPMOD"};  // enum order
  // The value is the index into kNames, so a new Method needs its name at the same position. The
  // cast to an unsigned type turns a negative value into a huge one, so the single bound check
  // covers both ends; out of range gives an empty view.
  const auto i = static_cast<size_t>(m);
  return i < std::size(kNames) ? kNames[i] : std::string_view();
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return CaseFoldEqual(a, b);
}

bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* out) {
  return wire_internal::DecimalIn(text, max, out);
}

// Items are compared whole, one per turn: for "204, 206" and "206", the first turn compares "204"
// and drops it with its comma, the second trims " 206" and matches.
bool ListHasToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    // Without a comma, substr(0, npos) is the whole remainder, so the last item is compared before
    // the loop gives up.
    if (CaseFoldEqual(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    // After a trailing comma the view is empty, which makes one last empty item and then ends the
    // loop.
    value.remove_prefix(comma + 1);
  }
}

// Codes without a case, such as 201, get "Unknown", so the result is never empty.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 404:
      return "ICAP Service Not Found";
    case 405:
      return "Method Not Allowed For Service";
    case 408:
      return "Request Timeout";
    case 500:
      return "Server Error";
    case 501:
      return "Method Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Overloaded";
    case 505:
      return "ICAP Version Not Supported";
  }
  return "Unknown";
}

}  // namespace icap
