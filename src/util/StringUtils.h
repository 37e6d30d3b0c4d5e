#pragma once

#include <string>
#include <vector>

// printf-style formatting into a new string through a 102,400-byte buffer: the result holds at
// most 102,399 characters; empty when the buffer cannot be allocated. Any thread.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends to `pieces` the parts of `text` between occurrences of `delimiter`, empty parts
// included, and always the part after the last delimiter (so an empty text gives one empty piece).
void splitString(const std::string& text, char delimiter, std::vector<std::string>& pieces);

// Removes spaces, CR, LF and tabs from both ends; a string made only of those is returned unchanged.
std::string trimString(const std::string& text);

// The same for a zero-terminated text, except that a text made only of blanks gives "".
// A null pointer gives "".
std::string trimText(const char* text);
