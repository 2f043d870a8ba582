// zephrin-encdb as a person runs it; the sqlite3 program reads its decrypted copy.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "sandbox.h"

namespace {

std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    *status = pclose(p);
    return out;
}

TEST(EncdbTool, RunsSqlAndDecryptsForTheSqlite3Program) {
    const std::string root = ztest::sandboxRoot();
    const std::string keyFile = root + "/../" + std::to_string(getpid()) + ".key";
    std::ofstream(keyFile) << "00112233445566778899aabbccddeeff0011223344556677\n";
    const std::string tool = std::string(ZEPHRIN_ENCDB) + " --root " + root + " --key-file " + keyFile + " --header 48 ";
    int status = 0;
    EXPECT_EQ(run(tool + "/media/usd/x.db \"CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 'one'), (2, 'two'); "
                         "SELECT * FROM t ORDER BY a;\"", &status),
              "1|one\n2|two\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run(tool + "/media/usd/x.db \"SELECT count(*) FROM t\"", &status), "2\n");
    EXPECT_EQ(ztest::readFile("/media/usd/x.db").substr(0, 48), std::string(48, '\0'));

    const std::string plain = root + "/plain.db";
    run(tool + "decrypt /media/usd/x.db " + plain, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run("sqlite3 " + plain + " 'PRAGMA integrity_check; SELECT b FROM t ORDER BY a;'", &status), "ok\none\ntwo\n");

    // Refusals: off the card, a key that is no key, the wrong key.
    run(tool + "/tmp/y.db \"SELECT 1\" 2>/dev/null", &status);
    EXPECT_NE(status, 0);
    std::ofstream(keyFile) << "0011\n";
    run(tool + "/media/usd/x.db \"SELECT 1\" 2>/dev/null", &status);
    EXPECT_NE(status, 0);
    std::ofstream(keyFile) << "ffffffffffffffffffffffffffffffff\n";
    run(tool + "/media/usd/x.db \"SELECT count(*) FROM t\" 2>/dev/null", &status);
    EXPECT_NE(status, 0);
    std::remove(keyFile.c_str());
}

}  // namespace
