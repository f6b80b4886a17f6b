#pragma once
// Numbers by their exact decimal value. A number text of JSON, YAML or TOML that no
// float64 holds (an integer beyond 64 bits, a decimal with more digits than a double
// keeps) is carried as its own text, so that reading and writing a document again
// keeps its digits; every other number is written in its shortest round-trip form.
#include <string>
#include <string_view>

namespace rerev {

// A text that two numbers share exactly when their decimal values are the same: the
// sign, the significant digits and the exponent of the last one ("-12e3" for -12000
// and -12.0e3). Zero keeps its sign ("-0", "0"). Reads JSON numbers and the decimal
// forms of YAML and TOML (a leading "+", ".5", "5.", "_" between digits); any other
// text (hexadecimal, infinities) is its own key, marked so that it meets no decimal.
std::string decimalKey(std::string_view number);

// Whether `number`, a decimal text that reads as `d`, needs its own text to keep its
// value: true when it is decimal and the shortest round-trip form of `d` (or `d`
// itself, when not finite) has another decimal value.
bool needsOwnText(double d, std::string_view number);

}  // namespace rerev
