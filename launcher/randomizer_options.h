// The randomizer's options in settings.ini section "randomizer" (one whole
// number per row of the options table: 0 or 1, a choice's index, a number)
// and the seed box's text made a seed.
#pragma once
#include <string>
#include <vector>

namespace launcher {

// The 30 values in table order, each brought into its row's range (a
// missing or unreadable value is the row's default).
std::vector<int> ReadRandomizerOptions();
// The overlay's "1,0,2" text: values in table order, separated by ","; an
// empty place stores 0, rows after the last value keep what the file had.
// Stored as given (reading brings them into range).
void SaveRandomizerOptions(const std::string& text);
// The seed box's text as the generator's seed: its digits, without leading
// zeros, at most 4294967295; empty for any seed.
std::string CleanRandomizerSeed(const std::string& text);

}  // namespace launcher
