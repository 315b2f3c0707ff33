// SPDX-License-Identifier: GPL-2.0-or-later
// A word shown for the user to paste into a shell: bare, single-quoted or
// $'...' as it needs, and bash reads back exactly the bytes it stands for.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/shell_quote.h"

namespace {

// What bash makes of `word` on its command line, through printf %s.
std::string as_bash_reads(const std::string &word)
{
    int out[2];
    if (pipe(out) != 0)
        return "(no pipe)";
    const std::string script = "printf %s " + word;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execlp("bash", "bash", "-c", script.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "(bash failed)";
}

TEST(ShellWord, QuotedAsNeededAndReadBackExactly)
{
    const struct {
        std::string text;
        const char *word;
    } cases[] = {
        {"/var/lib/vardo/sdb-20270104T100000Z-read.json", "/var/lib/vardo/sdb-20270104T100000Z-read.json"},
        {"--queue-depth", "--queue-depth"},
        {"", "''"},
        {"/srv/my reports", "'/srv/my reports'"},
        {"/srv/it's", "'/srv/it'\\''s'"},
        {"/srv/$(reboot)`id`;*", "'/srv/$(reboot)`id`;*'"},
        {"/srv/déjà", "'/srv/déjà'"},
        {"/srv/a\\b", "'/srv/a\\b'"},
        // Nothing that a terminal obeys is printed raw.
        {"/srv/\x1b[2Jx", "$'/srv/\\x1b[2Jx'"},
        {"/srv/a\nb's\\", "$'/srv/a\\x0ab\\'s\\\\'"},
        {"/srv/\xff\xfe", "$'/srv/\\xff\\xfe'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        const std::string word = shell_word(c.text);
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(as_bash_reads(word), c.text);
    }
}

}  // namespace
