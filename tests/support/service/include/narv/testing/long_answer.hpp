#pragma once
// An answer that runs past the core's bound on an answer's length, and the check of what the
// core keeps of it, for the batch chat and pond questions alike.
#include <string>
#include <vector>

namespace narv::testing {

// One byte, then pieces of 500 two-byte characters, 130 of them: the bound falls inside a
// character.
std::vector<std::string> answer_past_the_bound();

// Checks that `answer` is the pieces up to the bound, the character across it left out, then the
// sentence that says where the answer stops.
void expect_cut_at_the_bound(const std::string& answer);

}  // namespace narv::testing
