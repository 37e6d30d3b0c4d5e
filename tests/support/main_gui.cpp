/*
 * Runs the GoogleTest tests under a QApplication, which Qt requires before any widget is created.
 */
#include <QApplication>
#include <curl/curl.h>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_ALL);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    curl_global_cleanup();
    return rc;
}
