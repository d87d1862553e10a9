// The options of the body mixes: --weights, --body-sizes and --body-pattern.
// Their rows go into the program's option table after the traffic options;
// their actions write the Settings given as target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "icapclient/icapclient.h"
#include "run/settings.h"

// The rows of these options, in table order, with `settings` as target.
std::vector<vl_option> mix_rows(Settings& settings);

// Checks these options together once the command line is read: one weight
// per file, --body-sizes instead of files (not beside them), --body-pattern
// only with --body-sizes, the synthetic bodies within 1 GiB of memory
// together (kMaxSyntheticBytes; twice the sizes with a pattern). False with the reason in *why.
bool settle_mix_options(const Settings& settings, std::string* why);

// A size: whole digits with an optional k, M or G (binary: 1k = 1024
// bytes), from 1 byte to 1 GiB. False when it is not one. Pure.
bool parse_body_size(std::string_view text, int64_t* bytes);

// Option actions (target: the Settings). Each refuses a bad argument with a
// message at level 1 naming the option and what it expects.
// --weights W1,W2,...: whole weights from 1 to 1000000.
int cfg_weights(const char* name, const char** argv, void* setdata);
// --body-sizes SIZE:WEIGHT[,...]: at most 16 classes.
int cfg_body_sizes(const char* name, const char** argv, void* setdata);
// --body-pattern TEXT[:SHARE%]: a trailing ":N%" (N from 0 to 100, up to two
// decimals) is the share; without one every body carries TEXT.
int cfg_body_pattern(const char* name, const char** argv, void* setdata);
