// pellidor/search_settings: the settings of --find-capacity (a series of
// open-loop trials that looks for the highest rate meeting every --slo),
// filled by the option table, read by the search (pellidor/capacity_search.h).
//
// Thread safety: written while the command line is parsed, then only read.
#pragma once

struct SearchSettings {
  // Nonzero: search the server's capacity instead of one run. Default 0.
  // Option --find-capacity.
  int FIND_CAPACITY = 0;
  // The first trial's rate, per second (> 0). Default 100. Option --start-rate.
  double START_RATE = 100;
  // The warm-up of each trial, left out of its judgement, seconds (>= 0).
  // Default 2. Option --trial-warmup.
  double TRIAL_WARMUP_S = 2;
  // The measured window of each trial, seconds (> 0). Default 10. Option
  // --trial-time.
  double TRIAL_TIME_S = 10;
  // The search ends once the lowest failed rate is within this share of the
  // highest passed one (0 < share <= 1). Default 0.05. Option --precision.
  double PRECISION = 0.05;
  // Trials of each rate inside the bracket; a rate passes only when all of
  // them pass (1 .. 100). Default 1. Option --trials.
  int TRIALS = 1;
};
