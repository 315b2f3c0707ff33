// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli's prompt answers over arbitrary input, read the way its menu
// loop reads them (action, device, and for the write test the answer),
// against a reference reading of the same bytes: every number taken must be
// the decimal integer written there and fit in an int, nothing that is not
// one may be taken as a number, the answer must be the first character that
// is not white space, and the stream must stand right after what was read.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "input.h"
#include "reference_input.h"

namespace {

constexpr int kDisks = 2;  // indexes 0 and 1 exist

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

void check_position(FILE *in, const ReferenceInput &ref)
{
    long at = std::ftell(in);
    FUZZ_CHECK(at >= 0);
    FUZZ_CHECK(static_cast<size_t>(at) == ref.pos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fmemopen reads from the buffer in place; keep a copy that it may own.
    std::string bytes(reinterpret_cast<const char *>(data), size);
    std::unique_ptr<FILE, FileCloser> in(fmemopen(bytes.data(), bytes.size(), "r"));
    FUZZ_CHECK(in != nullptr);
    ReferenceInput ref{data, size};

    for (;;) {
        int action = -12345, expected_action = 0;
        bool got = input_read_int(in.get(), &action);
        FUZZ_CHECK(got == ref.read_int(&expected_action));
        if (!got)
            break;  // "Wrong input for action index"
        FUZZ_CHECK(action == expected_action);
        check_position(in.get(), ref);
        if (action == 0)
            break;  // "Exiting due to chosen action"

        int index = -12345, expected_index = 0;
        got = input_read_int(in.get(), &index);
        FUZZ_CHECK(got == ref.read_int(&expected_index));
        if (!got)
            break;  // "Wrong input for device index"
        FUZZ_CHECK(index == expected_index);
        check_position(in.get(), ref);
        if (index < 0 || index >= kDisks)
            break;  // "No device with index %d"

        if (action == 3) {
            int answer = input_read_answer(in.get());
            FUZZ_CHECK(answer == ref.read_answer());
            check_position(in.get(), ref);
        }
    }
    return 0;
}
