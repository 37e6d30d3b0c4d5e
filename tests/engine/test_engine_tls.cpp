// Updates over https from nginx on loopback, with certificates made for the test by openssl: a CA
// file in the configuration replaces libcurl's trust store for every transfer and the range
// probe; without it, for another host name, or for a certificate that no trusted authority
// signed, every download fails.

#include "EngineFixture.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

using AutoUpdate::AssetsManager;
using namespace EngineTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// A test CA, a server certificate it signed for "localhost" (as subjectAltName, which is what
// libcurl matches), and a self-signed certificate for "localhost". Made once per test program.
struct Certificates
{
    Certificates()
    {
        const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        const auto openssl = [this](std::vector<std::string> args) {
            std::string output;
            const int code = TestSupport::runProcess("openssl", args, &output, 60000, dir.path());
            if (code != 0)
                ADD_FAILURE() << "openssl failed: " << output;
        };
        const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        openssl(
            with({"req", "-x509"}, with(ecKey, {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                                "/CN=Mosslark Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                                "-addext", "keyUsage=critical,keyCertSign,cRLSign"})));
        openssl(with({"req"}, with(ecKey, {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"})));
        writeFile(dir.file("server.ext"), "subjectAltName=DNS:localhost\nbasicConstraints=critical,CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n");
        openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                 "server.pem", "-days", "2", "-extfile", "server.ext"});
        openssl(with({"req", "-x509"}, with(ecKey, {"-keyout", "self.key", "-out", "self.pem", "-days", "2", "-subj",
                                                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"})));
    }

    TestSupport::TempDir dir;
};

const Certificates& certificates()
{
    static const Certificates made;
    return made;
}

// nginx serving `root` over http and, on a second loopback port, over https with `certificate`.
struct HttpsServer
{
    HttpsServer(const std::string& root, const std::string& certificate)
        : port(TestSupport::freePort()),
          nginx(root, "listen 127.0.0.1:" + std::to_string(port) + " ssl;\n" + "ssl_certificate " +
                          TestSupport::hostPath(certificates().dir.file(certificate + ".pem")) + ";\n" +
                          "ssl_certificate_key " +
                          TestSupport::hostPath(certificates().dir.file(certificate + ".key")) + ";\n")
    {
    }
    std::string url(const std::string& hostName) const { return "https://" + hostName + ":" + std::to_string(port); }

    int port;
    TestSupport::NginxServer nginx;
};

} // namespace

TEST(Tls, TrustComesFromTheConfiguredCaFile)
{
    TestSupport::TempDir www;
    HandRepository repo(www.path());
    repo.version("<UpdateVersion>1.0.4</UpdateVersion>");
    const std::string content = TestSupport::randomBytes(3000, 31);
    repo.list("1.0.4", "patch_1.0.3.p", repo.packed("readme.txt.gz", content) + "\n");

    struct Case
    {
        const char* name;
        std::string certificate;
        std::string hostName;
        bool caFile;
        bool works;
    } cases[] = {
        {"CA file", "server", "localhost", true, true},
        {"default store", "server", "localhost", false, false},
        {"name mismatch", "server", "127.0.0.1", true, false},
        {"self-signed", "self", "localhost", true, false},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.caFile && !TestSupport::wineVersion().empty()) {
            skipped = c.name;
            continue;
        }
        HttpsServer server(www.path(), c.certificate);
        const std::string base = server.url(c.hostName);
        // The CA file as a build would name it: relative to the installation.
        Installation inst(base);
        if (c.caFile) {
            writeFile(inst.file("tls/ca.pem"), readFile(certificates().dir.file("ca.pem")));
            inst.config().caBundle = "tls/ca.pem";
        }
        writeFile(inst.file("version.txt"), "ver=1.0.3");

        AssetsManager& engine = inst.engine();
        engine.startCheck("");
        ASSERT_TRUE(inst.waitForCheck());
        const std::string log = logSinceMark();
        if (!c.works) {
            EXPECT_EQ(inst.record().last(), AssetsManager::VERSION_CHECK_FAILED) << log;
            EXPECT_NE(log.find(std::string("onError:Unable to download file: [curl error]") +
                               curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION) + " @version\n"),
                      std::string::npos)
                << log;
            EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.3");
            continue;
        }
        ASSERT_EQ(inst.record().last(), AssetsManager::VERSION_CHECKED) << log;
        engine.beginUpdate();
        ASSERT_TRUE(inst.waitForUpdateEnd());
        EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << logSinceMark();
        EXPECT_EQ(readFile(inst.file("readme.txt")), content);
        EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
        // The probe went over https with the same trust.
        EXPECT_NE(logSinceMark().find("check server download resuming responseCode:206 " + base), std::string::npos)
            << logSinceMark();
    }
    if (!skipped.empty())
        GTEST_SKIP() << "the case \"" << skipped << "\" under " << TestSupport::wineVersion()
                     << ": its Schannel accepts a certificate from a CA outside its store when no CA file is given, "
                        "where Windows' default store refuses it; the other cases ran";
}
