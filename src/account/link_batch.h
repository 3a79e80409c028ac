// A pasted batch of share links, split into the links it holds.
#pragma once

#include <string>
#include <vector>

// The pieces of a batch text: "\r\n", "\n", " " and "," separate links; empty pieces are
// dropped.  One pass over the text, whatever its length.
std::vector<std::string> SplitBatchLinks(const std::string& text);
