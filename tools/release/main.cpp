// mosslark-release: the publisher's tool that turns build output into an update repository.

#include "ReleaseBuilder.h"
#include "ReleaseOptions.h"
#include "ReleaseSigner.h"
#include "RepositoryChecker.h"
#include "RepositoryResigner.h"
#include "util/Signature.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads the command line, settles on one job and returns that job's result as the exit status. The
// loop in main() fills one options object and a few mode variables, and a malformed value ends the
// run through usageError() before any job starts. The mode is then chosen in a fixed order: key
// generation, signing again, checking, and a build when none of these was asked for. Each mode
// tests which options were combined with it before it hands over to its class. The build alone
// shares state with the signal handler, through one atomic flag whose address it receives.
const char* const kUsage =
    "Usage:\n"
    "  mosslark-release --version V --tree DIR [--previous OLD=DIR ...] --out WWW\n"
    "                   [--channel NAME] [--full-pack-url URL] [--jobs N] [--level N]\n"
    "                   [--sign-key KEY.pem ...] [--release-time YYYYMMDDhhmmss] [--notes FILE]\n"
    "                   [--delta-min BYTES] [--delta-max-ratio R] [--delta-level N]\n"
    "                   [--no-patch-from-current] [--allow-older]\n"
    "  mosslark-release --resign --out WWW --sign-key KEY.pem [...] [--channel NAME] [--release-time T]\n"
    "  mosslark-release --check WWW [--channel NAME] [--jobs N] [--pub-key B64[,B64...]]\n"
    "  mosslark-release --gen-key KEY.pem\n"
    "  mosslark-release --help\n"
    "\n"
    "Builds release V from the build tree DIR into the update repository under WWW/NAME/\n"
    "(NAME is mosslark_beta unless --channel names another), which any static HTTP server serves:\n"
    "  version                                the version document (UpdateVersion, FullUpdatePackUrl)\n"
    "  coredownload/V/list/full.p             every file: \"name,md5,size\" per line\n"
    "  coredownload/V/list/patch_OLD.p        the files new or changed since OLD, per --previous\n"
    "  coredownload/update/NAME,MD5,SIZE.p    each packed (gzip) file, written once\n"
    "  coredownload/V/list/delta_OLD.p        the deltas from OLD, when there are any:\n"
    "                                         \"name,md5,size,old md5,old size,new md5,new size\"\n"
    "  coredownload/delta/MD5,SIZE.zst        each delta, named by its content, written once\n"
    "  coredownload/V/notes.html              the release notes, with --notes\n"
    "Names in the lists are the installed paths plus \".gz\". Every list carries \"deletefile.list.gz\",\n"
    "which names the files that a previous version had and V has not.\n"
    "\n"
    "  --version V           at least three \".\" separated components of letters, digits, \"-\", \"_\"\n"
    "  --tree DIR            the files of V as they are installed\n"
    "  --previous OLD=DIR    a released version and its tree (repeatable): a patch list from OLD,\n"
    "                        and OLD's files that are gone go into \"deletefile.list\"\n"
    "  --out WWW             the web root; other versions already in it are kept\n"
    "  --channel NAME        the folder under WWW (default mosslark_beta; when WWW holds other\n"
    "                        channels but not that one, a run without --channel is refused)\n"
    "  --no-patch-from-current  release although no --previous names the repository's current\n"
    "                        version, whose launchers ask for a patch list from it (1.0.x to 1.0.y)\n"
    "  --allow-older         release a version older than the repository's current one (launchers\n"
    "                        at the current version then go back to it)\n"
    "  --full-pack-url URL   add <FullUpdatePackUrl>URL</FullUpdatePackUrl> to the version document;\n"
    "                        URL must contain \"/coredownload/\" (e.g. http://cdn.example.com/\n"
    "                        mosslark_beta/coredownload/V/list/full.p); launchers then try the part\n"
    "                        before \"coredownload/\" first as the update host\n"
    "  --jobs N              packing threads (default: one per core)\n"
    "  --level N             gzip level 1-9 (default 6)\n"
    "  --sign-key KEY.pem    sign the version document and every list this run writes with the\n"
    "                        Ed25519 key in KEY.pem (repeatable: one signature per key), into the\n"
    "                        same path plus \".sig\"\n"
    "  --delta-min BYTES     changed files of at least this size (default 1048576; K, M, G allowed)\n"
    "                        get a delta from each --previous copy: a zstd frame made with the old\n"
    "                        copy as its reference, which launchers that have that copy download\n"
    "                        instead of the packed file. Files of 2 GiB or more (old or new copy)\n"
    "                        get none: they exceed zstd's largest window, launchers take the packed file\n"
    "  --delta-max-ratio R   publish a delta only when smaller than R times the packed file\n"
    "                        (default 0.5; 0 makes no deltas)\n"
    "  --delta-level N       zstd level of the deltas, 1-19 (default 3); the same trees always give\n"
    "                        the same deltas, for any --jobs\n"
    "  --notes FILE          the release notes of V, HTML or plain text in UTF-8, at most 256 KiB:\n"
    "                        launchers show them in their new-version prompt (signed like the lists;\n"
    "                        a rebuild of V without --notes removes the notes of the earlier build)\n"
    "  --release-time T      the signing time YYYYMMDDhhmmss, UTC (default: now); fixed, the output\n"
    "                        is the same byte for byte\n"
    "  --resign              sign the version document and the current version's lists and notes again,\n"
    "                        repacking nothing (key rotation, a fresh signing time)\n"
    "  --gen-key KEY.pem     write a new Ed25519 private key (PKCS#8 PEM, mode 0600; never over an\n"
    "                        existing file) and print its public key, base64 of its 32 bytes\n"
    "  --check WWW           verify WWW/NAME/: every list line, every packed file's size, MD5 and gzip data,\n"
    "                        every delta by applying it to the old version's file, the current\n"
    "                        version's release notes, and the form of every \".sig\" file\n"
    "  --pub-key B64,...     with --check: the version document and the current version's lists must\n"
    "                        carry a signature that verifies under one of these public keys\n"
    "\n"
    "Everything is checked before anything is written; the release is written through temporary\n"
    "names and renamed into place (packed files, then lists, then the version document).\n"
    "Exit status: 0 success, 1 bad input, a failure or problems found by --check, 2 wrong usage.\n";

// At namespace scope because a signal handler gets no context argument and can reach only static
// data. Atomic, so that it can be set in the handler while other threads read it.
std::atomic<bool> interrupted{false};

// The handler does nothing but set the flag, since allocating, printing or removing files is not
// allowed inside a signal handler. It has C linkage because std::signal comes from the C library.
extern "C" void onSignal(int)
{
    interrupted = true;
}

// Returns the exit status for wrong usage, so that main() can report and leave in one statement.
// The message goes to stderr, while the help text asked for with --help goes to stdout.
int usageError(const std::string& message)
{
    std::fprintf(stderr, "mosslark-release: %s\nTry 'mosslark-release --help'.\n", message.c_str());
    return 2;
}

// Accepts plain decimal digits only, so a sign, a space or a trailing letter is refused, and both
// bounds are inclusive. `value` is already overwritten when a number is out of range: "12" for
// --level stores 12 and returns false. Callers must therefore give up on false, as main() does.
bool parseNumber(const std::string& text, int low, int high, int& value)
{
    // At most four digits get through, so std::stoi below can neither overflow nor throw; the
    // largest limit in use, 1024, just fits.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoi(text);
    return value >= low && value <= high;
}

// A size in bytes, with an optional K, M or G (powers of 1024).
bool parseSize(const std::string& text, int64_t& value)
{
    // Works on a copy so that the unit letter can be cut off before the digit check. "4K" becomes
    // digits "4" with a shift of 10, which gives 4 * 1024 = 4096; without a letter the shift stays
    // 0 and the number counts bytes.
    std::string digits = text;
    int shift = 0;
    if (!digits.empty() && std::strchr("KkMmGg", digits.back())) {
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values, which a plain char can hold.
        const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
        shift = unit == 'K' ? 10 : unit == 'M' ? 20 : 30;
        digits.pop_back();
    }
    // Runs after the letter is gone, so a lone "K" arrives here empty and is refused, as are "1KB"
    // and "1.5M".
    if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoll(digits) << shift;
    return true;
}

// Accepts a decimal number from 0 to 1, both included. As in parseNumber(), `value` may be changed
// even when the result is false.
bool parseRatio(const std::string& text, double& value)
{
    // The character filter keeps out forms that std::strtod would accept by itself: signs,
    // exponents, hexadecimal, "inf" and "nan".
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The whole text must have been consumed. "0.5.1" stops at the second dot and "." converts
    // nothing, so in both cases `end` points at a dot and the text is refused.
    return end && *end == '\0' && value >= 0 && value <= 1;
}

} // namespace

int main(int argc, char** argv)
{
    ReleaseTool::ReleaseOptions options;
    // A non-empty `checkRoot` or `genKey` selects that mode after the loop, so an empty value
    // counts as the option not being given.
    std::string checkRoot;
    std::string genKey;
    bool resign = false;
    std::vector<std::string> publicKeys;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        bool hasValue = false;
        // Only the first "=" separates name and value, so a value may hold more of them:
        // "--previous=1.0.0=old" gives the option "--previous" and the value "1.0.0=old".
        const std::size_t equals = option.find('=');
        if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
            hasValue = true;
        }
        // Help wins over everything that follows it, but a mistake in an earlier argument has
        // already ended the run.
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Switches without a value are handled before the table below. Written with one, as in
        // "--resign=yes", a switch falls through, is not found in the table and is reported as
        // unknown.
        if (option == "--resign" && !hasValue) {
            resign = true;
            continue;
        }
        if (option == "--no-patch-from-current" && !hasValue) {
            options.noPatchFromCurrent = true;
            continue;
        }
        if (option == "--allow-older" && !hasValue) {
            options.allowOlder = true;
            continue;
        }
        // Each name here needs a branch in the chain further down: without one its value would be
        // read and silently dropped. A branch whose name is missing here is never reached.
        static const char* const withValue[] = {
            "--version", "--tree",      "--previous",        "--out",         "--channel",      "--full-pack-url",
            "--jobs",    "--level",     "--check",           "--sign-key",    "--release-time", "--gen-key",
            "--pub-key", "--delta-min", "--delta-max-ratio", "--delta-level", "--notes"};
        bool known = false;
        for (const char* name : withValue)
            known = known || option == name;
        // Tested before a value is fetched, so a mistyped option is reported as unknown and not as
        // lacking a value.
        if (!known)
            return usageError("unknown option " + option);
        if (!hasValue) {
            if (i + 1 >= argc)
                return usageError(option + " needs a value");
            // Steps over the argument so that the loop does not read it as an option. It is taken
            // as it stands, even when it begins with "--".
            value = argv[++i];
        }
        if (option == "--version") {
            options.version = value;
        } else if (option == "--tree") {
            options.tree = value;
        } else if (option == "--previous") {
            const std::size_t split = value.find('=');
            // Both sides must be non-empty: "=old" fails on split == 0, and "1.0.0=" fails because
            // nothing follows the sign. Any later "=" belongs to the folder name.
            if (split == std::string::npos || split == 0 || split + 1 == value.size())
                return usageError("--previous takes OLD=DIR, not " + value);
            options.previous.push_back({value.substr(0, split), value.substr(split + 1)});
        } else if (option == "--out") {
            options.webRoot = value;
        } else if (option == "--channel") {
            options.channel = value;
            // Kept apart from the name because naming the default channel explicitly differs from
            // leaving the option out, as the help text for --channel describes.
            options.channelGiven = true;
        } else if (option == "--full-pack-url") {
            // An empty address would look the same as an absent option in the tests after the
            // loop, so it is refused here, as an empty --notes is below.
            if (value.empty())
                return usageError("--full-pack-url needs an address");
            options.fullPackUrl = value;
        } else if (option == "--jobs") {
            if (!parseNumber(value, 1, 1024, options.jobs))
                return usageError("--jobs takes a number from 1 to 1024");
        } else if (option == "--level") {
            if (!parseNumber(value, 1, 9, options.level))
                return usageError("--level takes a number from 1 to 9");
        } else if (option == "--delta-min") {
            if (!parseSize(value, options.deltaMin))
                return usageError("--delta-min takes a size in bytes (K, M or G allowed), not " + value);
        } else if (option == "--delta-max-ratio") {
            if (!parseRatio(value, options.deltaMaxRatio))
                return usageError("--delta-max-ratio takes a number from 0 to 1, not " + value);
        } else if (option == "--delta-level") {
            if (!parseNumber(value, 1, 19, options.deltaLevel))
                return usageError("--delta-level takes a number from 1 to 19");
        } else if (option == "--check") {
            checkRoot = value;
        } else if (option == "--sign-key") {
            options.signKeys.push_back(value);
        } else if (option == "--release-time") {
            // Checked while parsing, so a malformed time ends the run before any key is loaded or
            // any job begins.
            if (!Signature::isValidTime(value))
                return usageError("--release-time takes YYYYMMDDhhmmss (UTC), not " + value);
            options.releaseTime = value;
        } else if (option == "--notes") {
            if (value.empty())
                return usageError("--notes needs a file");
            options.notesFile = value;
        } else if (option == "--gen-key") {
            genKey = value;
        } else if (option == "--pub-key") {
            std::string problem;
            if (!Signature::decodePublicKeyList(value, publicKeys, problem))
                return usageError("--pub-key: " + problem);
        }
    }

    if (!genKey.empty()) {
        // The count covers both spellings: "--gen-key KEY.pem" makes argc 3, and
        // "--gen-key=KEY.pem" makes it 2 with the sign inside argv[1].
        if (argc != 3 && !(argc == 2 && std::strchr(argv[1], '=')))
            return usageError("--gen-key takes no other option");
        return ReleaseTool::ReleaseSigner::generateKeyFile(genKey);
    }
    // Numeric options have no "was given" flag and are compared with their defaults instead. The
    // values 6, 1048576 (1 << 20), 0.5 and 3 must stay equal to the initial ones in
    // ReleaseOptions, or a plain --resign would be refused. Comparing the ratio exactly works
    // because 0.5 has an exact binary form.
    const bool buildOnly = !options.version.empty() || !options.tree.empty() || !options.previous.empty() ||
                           !options.fullPackUrl.empty() || options.level != 6 ||
                           options.deltaMin != (int64_t(1) << 20) || options.deltaMaxRatio != 0.5 ||
                           options.deltaLevel != 3 || options.noPatchFromCurrent || options.allowOlder ||
                           !options.notesFile.empty();
    // Placed ahead of the modes below, so that keys given to --resign or to a build are refused
    // and not ignored.
    if (!publicKeys.empty() && checkRoot.empty())
        return usageError("--pub-key goes with --check");
    if (resign) {
        if (!checkRoot.empty() || buildOnly)
            return usageError("--resign takes only --out, --sign-key, --channel and --release-time");
        if (options.webRoot.empty())
            return usageError("--out is missing");
        if (options.signKeys.empty())
            return usageError("--resign needs --sign-key");
        std::vector<std::string> problems;
        ReleaseTool::ReleaseSigner signer;
        // A key that cannot be loaded is bad input, not wrong usage: each problem is printed on
        // its own line and the status is 1, before the repository is handed to the resigner.
        if (!signer.load(options.signKeys, problems)) {
            for (const std::string& problem : problems)
                std::fprintf(stderr, "mosslark-release: %s\n", problem.c_str());
            return 1;
        }
        return ReleaseTool::RepositoryResigner(options.webRoot, options.channel, signer, options.releaseTime).run();
    }

    if (!checkRoot.empty()) {
        // --out is refused too, because the web root to check comes as the value of --check
        // itself.
        if (!options.version.empty() || !options.tree.empty() || !options.previous.empty() ||
            !options.webRoot.empty() || !options.fullPackUrl.empty() || !options.signKeys.empty() ||
            !options.releaseTime.empty() || options.noPatchFromCurrent || options.allowOlder ||
            !options.notesFile.empty())
            return usageError("--check takes only --channel, --jobs and --pub-key");
        return ReleaseTool::RepositoryChecker(checkRoot, options.channel, options.jobs, publicKeys).run();
    }
    // Only a build gets this far. Its three required options are tested one by one, so the message
    // names the first one missing.
    if (options.version.empty())
        return usageError("--version is missing");
    if (options.tree.empty())
        return usageError("--tree is missing");
    if (options.webRoot.empty())
        return usageError("--out is missing");

    // Ctrl-C and kill stop the run cleanly: the staging folder is removed and nothing half-done stays.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // The handlers are in place before the builder exists, so a signal early in its work already
    // sets the flag. The other modes return above and keep the default action of these signals.
    // The flag is static, so its address stays valid for the whole run.
    return ReleaseTool::ReleaseBuilder(options, &interrupted).run();
}
