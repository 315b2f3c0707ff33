// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli run with arguments: the options parsed, then help, version, the
// disk list or an unattended test.
#pragma once

// The program's exit status.
int cli_command_line(int argc, char **argv);
