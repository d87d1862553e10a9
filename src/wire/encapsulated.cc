// The Encapsulated header: section names, parsing, the checks of what a
// method may carry, and writing the value.
#include "wire/wire_format.h"

#include <optional>
#include <string_view>

#include "wire/wire_internal.h"

namespace icap {

using wire_internal::CaseFoldEqual;
using wire_internal::FormatEncapsulated;
using wire_internal::kEncapsulatedRoom;
using wire_internal::kSectionNames;
using wire_internal::Trim;

namespace {

int SectionRank(Section s) {
  switch (s) {
    case Section::kReqHdr:
      return 0;
    case Section::kResHdr:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

std::string_view SectionName(Section s) {
  const auto i = static_cast<size_t>(s);
  return i < std::size(kSectionNames)
             ? std::string_view(kSectionNames[i].text, kSectionNames[i].length)
             : std::string_view();
}

namespace {

// The section called `name` (case-insensitive), if any.
std::optional<Section> SectionNamed(std::string_view name) {
  const auto text = [](size_t i) {
    return std::string_view(kSectionNames[i].text, kSectionNames[i].length);
  };
  // Servers write the names in lower case: those are found without folding.
  for (size_t i = 0; i < std::size(kSectionNames); ++i)
    if (text(i) == name) return static_cast<Section>(i);
  for (size_t i = 0; i < std::size(kSectionNames); ++i)
    if (text(i).size() == name.size() && CaseFoldEqual(name, text(i)))
      return static_cast<Section>(i);
  return std::nullopt;
}

}  // namespace

const Encapsulated::Entry* Encapsulated::Get(Section s) const {
  for (int i = 0; i < count; ++i)
    if (entries[i].section == s) return &entries[i];
  return nullptr;
}

uint64_t Encapsulated::HeaderLength(Section s) const {
  for (int i = 0; i + 1 < count; ++i)
    if (entries[i].section == s) return entries[i + 1].offset - entries[i].offset;
  return 0;
}

WireError ParseEncapsulated(std::string_view value, Encapsulated* out) {
  Encapsulated e;
  const size_t n = value.size();
  size_t i = 0;
  while (true) {
    // One "name=offset" item, up to the next comma.
    const size_t from = i;
    while (i < n && value[i] != '=' && value[i] != ',') ++i;
    if (i == n || value[i] != '=') return WireError::kBadEncapsulated;
    const std::optional<Section> section = SectionNamed(Trim(value.substr(from, i - from)));
    const size_t eq = ++i;
    while (i < n && value[i] != ',') ++i;
    if (!section) return WireError::kEncapsulatedUnknownName;
    uint64_t offset = 0;
    if (!wire_internal::DecimalIn(Trim(value.substr(eq, i - eq)), kMaxEncapsulatedOffset, &offset))
      return WireError::kBadEncapsulated;
    if (e.count > 0) {
      const Encapsulated::Entry& prev = e.entries[e.count - 1];
      if (IsBodySection(prev.section)) return WireError::kEncapsulatedNoBody;
      if (SectionRank(*section) <= SectionRank(prev.section) || offset <= prev.offset)
        return WireError::kEncapsulatedBadOrder;
    } else if (offset != 0) {
      return WireError::kEncapsulatedBadOrder;
    }
    e.entries[e.count++] = {*section, offset};
    if (i == n) break;
    ++i;  // the comma
  }
  if (!IsBodySection(e.entries[e.count - 1].section)) return WireError::kEncapsulatedNoBody;
  *out = e;
  return WireError::kNone;
}

void AppendEncapsulated(std::string* out, const Encapsulated& e) {
  char text[kEncapsulatedRoom];
  out->append(text, FormatEncapsulated(text, e));
}

WireError CheckEncapsulatedFor(const Encapsulated& e, Method method, bool response) {
  if (e.count == 0) return WireError::kEncapsulatedNoBody;
  const bool req = e.Get(Section::kReqHdr) != nullptr;
  const bool res = e.Get(Section::kResHdr) != nullptr;
  const Section body = e.body().section;
  bool ok = false;
  switch (method) {
    case Method::kOptions:
      ok = e.count == 1 && (body == Section::kOptBody || body == Section::kNullBody);
      break;
    case Method::kReqmod:
      if (!response) {
        ok = !res && (body == Section::kReqBody || body == Section::kNullBody);
      } else {
        ok = !(req && res) && body != Section::kOptBody && !(body == Section::kReqBody && res) &&
             !(body == Section::kResBody && req);
      }
      break;
    case Method::kRespmod:
      if (!response)
        ok = body == Section::kResBody || body == Section::kNullBody;
      else
        ok = !req && (body == Section::kResBody || body == Section::kNullBody);
      break;
  }
  return ok ? WireError::kNone : WireError::kEncapsulatedNotAllowed;
}

}  // namespace icap
