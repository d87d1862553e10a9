// The options of a sharded run: --shard I/N, --start-at TIME, --run-id ID
// (run/shard.h), their actions and the settling that splits the totals.
#pragma once

#include <string>

#include "run/settings.h"

// Option actions (target: the Settings).
int cfg_shard(const char* name, const char** argv, void* setdata);
int cfg_start_at(const char* name, const char** argv, void* setdata);
int cfg_run_id(const char* name, const char** argv, void* setdata);

// After the command line: keeps the totals, splits -R, -t and -m for this
// shard, refuses a start more than a second in the past and a shard left
// without workers or requests, and settles the run id. False with *why.
bool settle_shard(Settings& s, std::string* why);

// Waits (wall clock) until s.shards.START_AT_S; `interrupted` is asked at
// least every 100 ms and ends the wait early. True when the time came,
// false when interrupted. Returns at once without --start-at.
bool wait_for_start_at(const Settings& s, bool (*interrupted)());
