#include "platform/platform.h"

namespace Platform {

// The rules of the Windows C runtime's argument parser, which every client built for Windows
// applies to its command line, so a started program receives the same arguments on every
// platform:
//   - spaces and tabs outside quotes separate arguments;
//   - a double quote toggles quoting and is removed; "" inside quotes is one literal quote;
//   - 2n backslashes before a quote become n backslashes, and the quote toggles quoting;
//   - 2n+1 backslashes before a quote become n backslashes and a literal quote;
//   - backslashes not followed by a quote are taken literally.
std::vector<std::string> splitCommandLine(const std::string& parameters)
{
    std::vector<std::string> arguments;
    const std::size_t n = parameters.size();
    std::size_t i = 0;
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };

    for (;;) {
        while (i < n && isBlank(parameters[i]))
            ++i;
        if (i >= n)
            break;

        // Something other than a blank starts an argument, even "" that leaves it empty.
        std::string argument;
        bool quoted = false;
        while (i < n) {
            std::size_t backslashes = 0;
            while (i < n && parameters[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < n && parameters[i] == '"') {
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    argument += '"';
                } else if (quoted && i + 1 < n && parameters[i + 1] == '"') {
                    argument += '"'; // "" inside quotes: one quote, still quoted
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
                continue;
            }
            argument.append(backslashes, '\\');
            if (i >= n || (!quoted && isBlank(parameters[i])))
                break;
            argument += parameters[i];
            ++i;
        }
        arguments.push_back(argument);
    }
    return arguments;
}

} // namespace Platform
