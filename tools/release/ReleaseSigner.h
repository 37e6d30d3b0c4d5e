#pragma once

#include <string>
#include <vector>

namespace ReleaseTool {

// The publisher's Ed25519 signing keys, read from PKCS#8 PEM files, and the ".sig" files made
// with them (one "ed25519" line per key, in the order the keys were given). Read-only after
// load(), so any thread may sign with it.
class ReleaseSigner
{
public:
    // Reads every key file. False, with one entry per bad file in `problems`, when a file cannot
    // be read, holds no Ed25519 private key, or holds a key given before.
    bool load(const std::vector<std::string>& keyFiles, std::vector<std::string>& problems);

    // True when no key is loaded: the run writes no ".sig" file.
    bool empty() const { return _keys.empty(); }

    // The text of the ".sig" file of `document` at `path` below the channel folder, signed at
    // `time` (YYYYMMDDhhmmss, UTC). "" with `error` set when signing fails.
    std::string signatureFile(const std::string& channel, const std::string& path, const std::string& document,
                              const std::string& time, std::string& error) const;

    // Writes a new private key to `path` (PKCS#8 PEM, mode 0600; never over an existing file)
    // and prints its public key on stdout, base64 of its 32 raw bytes. Returns the exit status:
    // 0 on success, 1 with a message on stderr.
    static int generateKeyFile(const std::string& path);

    // The current time as YYYYMMDDhhmmss, UTC.
    static std::string now();

    // The signing time of the ".sig" file at `path`; "" when there is none or it is malformed.
    static std::string signedTime(const std::string& path);

private:
    std::vector<std::string> _keys; // PEM text
};

} // namespace ReleaseTool
