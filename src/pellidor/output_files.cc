// The checks of the output paths against the inputs and each other, then
// the opening.
#include "pellidor/output_files.h"

#include <string_view>

namespace {

constexpr int kExitRefused = 255;
constexpr int kExitCannotOpen = 1;

struct Output {
  const char* option;
  const char* path;
  vl_file_identity id;
};

bool same(const vl_file_identity& a, const vl_file_identity& b) {
  return !a.char_device && !b.char_device && vl_same_file(a, b);
}

// The message when an output is an input or both are one file; empty when
// neither.
std::string overlap(const std::vector<Output>& outputs, const OutputRequest& request) {
  for (const Output& o : outputs) {
    for (const OutputRequest::Input& in : request.inputs) {
      if (!same(o.id, vl_identify_file(in.path))) continue;
      return std::string(o.option) + " " + o.path + " is the same file as " + in.what + " " +
             in.path + ": an output cannot also be an input";
    }
  }
  if (outputs.size() == 2 && same(outputs[0].id, outputs[1].id)) {
    return std::string("--json ") + outputs[0].path + " and --log " + outputs[1].path +
           " are the same file";
  }
  return "";
}

}  // namespace

OpenedOutputs open_outputs(const OutputRequest& request) {
  OpenedOutputs opened;
  std::vector<Output> outputs;
  if (request.json_path) outputs.push_back({"--json", request.json_path, {}});
  if (request.log_path) outputs.push_back({"--log", request.log_path, {}});
  for (Output& o : outputs) o.id = vl_identify_file(o.path);
  if (std::string why = overlap(outputs, request); !why.empty()) {
    opened.status = kExitRefused;
    opened.error = std::move(why);
    return opened;
  }
  for (const Output& o : outputs) {
    std::string error;
    auto file = vl_output_file::open(o.path, request.overwrite, &error);
    if (!file) {
      if (opened.json) opened.json->discard();
      OpenedOutputs refused;
      refused.status = kExitCannotOpen;
      refused.error = std::move(error);
      return refused;
    }
    (o.option == std::string_view("--json") ? opened.json : opened.log) = std::move(file);
  }
  return opened;
}
