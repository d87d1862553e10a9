// The options of what the exchanges carry and how their answers are judged:
// --preview, --upload, --upload-method, --body-type, --verdicts,
// --verdict-header and --expect, then the body mixes' (pellidor/mix_options.h).
// Their rows go into the program's option
// table (option_rows); their actions write the Settings given as target.
#pragma once

#include <string>
#include <vector>

#include "icapclient/icapclient.h"
#include "run/settings.h"

// The rows of these options, in table order, with `settings` as target.
std::vector<vl_option> traffic_rows(Settings& settings);

// Checks the settings of these options together, once the command line is
// read: --upload and --upload-method go with -req only, and -req --upload
// needs files to send (or --body-sizes); then settle_mix_options. False with the reason in *why.
bool settle_traffic_options(const Settings& settings, std::string* why);

// Option actions (target: the Settings). Each refuses a bad argument with a
// message at level 1 naming the option and what it expects.
// --preview N|auto|none: N whole bytes from 0 to 1048576.
int cfg_preview(const char* name, const char** argv, void* setdata);
// --upload-method POST|PUT.
int cfg_upload_method(const char* name, const char** argv, void* setdata);
// --verdict-header NAME: a header name (no space, colon or control byte).
int cfg_verdict_header(const char* name, const char** argv, void* setdata);
// --expect GLOB=VERDICT, VERDICT one of clean, modified, blocked.
int cfg_expect(const char* name, const char** argv, void* setdata);
