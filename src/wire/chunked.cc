// Chunked coding: the incremental decoder of chunked bodies and the chunk
// writers.
#include "wire/wire_format.h"

#include <algorithm>
#include <string_view>

#include "wire/wire_internal.h"

namespace icap {

using wire_internal::CaseFoldEqual;
using wire_internal::IsControl;
using wire_internal::IsToken;
using wire_internal::Trim;

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void ChunkedDecoder::Reset() {
  *this = ChunkedDecoder();
}

WireError ChunkedDecoder::FinishSizeLine() {
  std::string_view ext = Trim(ext_);
  if (!ext.empty()) {
    if (ext.front() != ';') return Fail(WireError::kBadChunkExtension);
    ext.remove_prefix(1);
    bool more = true;
    while (more) {
      size_t semi = ext.find(';');
      std::string_view item = Trim(ext.substr(0, semi));
      more = semi != std::string_view::npos;
      if (more) ext.remove_prefix(semi + 1);
      std::string_view name = Trim(item.substr(0, item.find('=')));
      if (!IsToken(name)) return Fail(WireError::kBadChunkExtension);
      if (CaseFoldEqual(name, "ieof")) {
        if (size_ != 0) return Fail(WireError::kBadChunkExtension);
        ieof_ = true;
      }
    }
  }
  ext_.clear();
  digits_ = 0;
  if (size_ == 0) {
    state_ = State::kTrailer;
    trailer_bytes_ = 0;
    trailer_line_ = 0;
    trailer_cr_ = false;
  } else {
    state_ = State::kData;
  }
  return WireError::kNone;
}

// A byte after the size's digits (Feed takes the digits themselves).
WireError ChunkedDecoder::SizeByte(unsigned char c, size_t* i) {
  if (digits_ == 0) {
    return Fail(WireError::kBadChunkSize);
  } else if (c == '\r') {
    state_ = State::kSizeLf;
    ++*i;
  } else if (c == '\n') {
    return Fail(WireError::kBadLineEnd);
  } else if (c == ';' || c == ' ' || c == '\t') {
    state_ = State::kExt;
  } else {
    return Fail(WireError::kBadChunkSize);
  }
  return WireError::kNone;
}

WireError ChunkedDecoder::ExtensionByte(unsigned char c, size_t* i) {
  if (c == '\r') {
    state_ = State::kSizeLf;
  } else if (c == '\n') {
    return Fail(WireError::kBadLineEnd);
  } else if (IsControl(c) || digits_ + ext_.size() + 3 > kMaxChunkLine) {
    return Fail(WireError::kBadChunkExtension);
  } else {
    ext_.push_back(static_cast<char>(c));
  }
  ++*i;
  return WireError::kNone;
}

WireError ChunkedDecoder::TrailerByte(unsigned char c, size_t* i) {
  if (++trailer_bytes_ > kMaxTrailer) return Fail(WireError::kTrailerTooLarge);
  if (trailer_cr_) {
    if (c != '\n') return Fail(WireError::kBadLineEnd);
    trailer_cr_ = false;
    if (trailer_line_ == 0) state_ = State::kDone;
    trailer_line_ = 0;
  } else if (c == '\r') {
    trailer_cr_ = true;
  } else if (c == '\n') {
    return Fail(WireError::kBadLineEnd);
  } else if (IsControl(c)) {
    return Fail(WireError::kBadCharacter);
  } else {
    ++trailer_line_;
  }
  ++*i;
  return WireError::kNone;
}

WireError ChunkedDecoder::Step(unsigned char c, size_t* i) {
  switch (state_) {
    case State::kSize:
      return SizeByte(c, i);
    case State::kExt:
      return ExtensionByte(c, i);
    case State::kSizeLf:
      if (c != '\n') return Fail(WireError::kBadLineEnd);
      ++*i;
      return FinishSizeLine();
    case State::kDataCr:
      if (c != '\r') return Fail(WireError::kBadChunkEnd);
      state_ = State::kDataLf;
      ++*i;
      return WireError::kNone;
    case State::kDataLf:
      if (c != '\n') return Fail(WireError::kBadChunkEnd);
      state_ = State::kSize;
      size_ = 0;
      digits_ = 0;
      ++*i;
      return WireError::kNone;
    case State::kTrailer:
      return TrailerByte(c, i);
    case State::kData:
    case State::kDone:
    case State::kError:
      break;
  }
  return WireError::kNone;
}

WireError ChunkedDecoder::Feed(const char* in, size_t size, size_t* used, std::string_view* data) {
  *used = 0;
  *data = {};
  if (state_ == State::kError) return error_;
  size_t i = 0;
  while (i < size && state_ != State::kDone) {
    if (state_ == State::kData) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(size_, size - i));
      *data = std::string_view(in + i, n);
      size_ -= n;
      data_bytes_ += n;
      i += n;
      if (size_ == 0) state_ = State::kDataCr;
      *used = i;
      return WireError::kNone;
    }
    if (state_ == State::kSize) {
      // The digits of a size line, without a call per byte.
      int v;
      while (i < size && (v = HexValue(static_cast<unsigned char>(in[i]))) >= 0) {
        if (digits_ + 3 > kMaxChunkLine) return Fail(WireError::kLineTooLong);
        if (size_ > (kMaxChunkSize - static_cast<uint64_t>(v)) / 16)
          return Fail(WireError::kChunkSizeTooLarge);
        size_ = size_ * 16 + static_cast<uint64_t>(v);
        ++digits_;
        ++i;
      }
      if (i == size) break;
      // The usual end of a size line without extensions.
      if (digits_ > 0 && i + 1 < size && in[i] == '\r' && in[i + 1] == '\n') {
        i += 2;
        if (WireError e = FinishSizeLine(); e != WireError::kNone) return e;
        continue;
      }
    }
    if (state_ == State::kDataCr && i + 1 < size && in[i] == '\r' && in[i + 1] == '\n') {
      // The CRLF after chunk data, in one step.
      i += 2;
      state_ = State::kSize;
      size_ = 0;
      digits_ = 0;
      continue;
    }
    if (WireError e = Step(static_cast<unsigned char>(in[i]), &i); e != WireError::kNone) return e;
  }
  *used = i;
  return WireError::kNone;
}

size_t FormatChunkHeader(char* out, uint64_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  char tmp[kMaxChunkSizeDigits];
  size_t n = 0;
  do {
    tmp[n++] = kHex[size & 15];
    size >>= 4;
  } while (size && n < kMaxChunkSizeDigits);
  size_t len = 0;
  while (n) out[len++] = tmp[--n];
  out[len++] = '\r';
  out[len++] = '\n';
  return len;
}

void AppendChunk(std::string* out, std::string_view data) {
  if (data.empty()) return;
  char head[kMaxChunkHeader];
  out->append(head, FormatChunkHeader(head, data.size()));
  out->append(data);
  out->append(kCrlf);
}

}  // namespace icap
