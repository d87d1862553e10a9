#include "answers.h"

#include "wire/wire_format.h"

namespace echo {

std::string StatusAnswer(int status, std::string_view istag, bool close) {
  std::string a = "ICAP/1.0 ";
  a += std::to_string(status);
  a += ' ';
  a += icap::ReasonPhrase(status);
  a += "\r\n";
  icap::AppendHeader(&a, "ISTag", istag);
  if (close) icap::AppendHeader(&a, "Connection", "close");
  icap::AppendHeader(&a, "Encapsulated", "null-body=0");
  icap::AppendEndOfBlock(&a);
  return a;
}

std::string OptionsAnswer(const Config& cfg, bool close) {
  std::string a = "ICAP/1.0 200 OK\r\n";
  icap::AppendHeader(&a, "Methods", "RESPMOD, REQMOD");
  icap::AppendHeader(&a, "Service", "pellidor-echo 1.0");
  icap::AppendHeader(&a, "ISTag", cfg.istag);
  if (cfg.advertise_204) icap::AppendHeader(&a, "Allow", "204");
  if (cfg.preview >= 0) {
    icap::AppendHeader(&a, "Preview", std::to_string(cfg.preview));
    icap::AppendHeader(&a, "Transfer-Preview", "*");
  }
  icap::AppendHeader(&a, "Max-Connections", std::to_string(cfg.max_connections));
  icap::AppendHeader(&a, "Options-TTL", std::to_string(cfg.options_ttl));
  if (close) icap::AppendHeader(&a, "Connection", "close");
  icap::AppendHeader(&a, "Encapsulated", "null-body=0");
  icap::AppendEndOfBlock(&a);
  return a;
}

std::string EchoHead(bool reqmod, std::string_view block, bool has_body, std::string_view istag,
                     bool close) {
  icap::Encapsulated e;
  if (!block.empty())
    e.entries[e.count++] = {reqmod ? icap::Section::kReqHdr : icap::Section::kResHdr, 0};
  icap::Section body = !has_body ? icap::Section::kNullBody
                       : reqmod  ? icap::Section::kReqBody
                                 : icap::Section::kResBody;
  e.entries[e.count++] = {body, block.size()};
  std::string a = "ICAP/1.0 200 OK\r\n";
  icap::AppendHeader(&a, "ISTag", istag);
  if (close) icap::AppendHeader(&a, "Connection", "close");
  std::string value;
  icap::AppendEncapsulated(&value, e);
  icap::AppendHeader(&a, "Encapsulated", value);
  icap::AppendEndOfBlock(&a);
  a += block;
  return a;
}

}  // namespace echo
