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

namespace {

constexpr int kDisks = 2;  // indexes 0 and 1 exist

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

// The same bytes, read by hand.
struct Reference {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;

    bool at_end() const { return pos >= size; }
    void skip_space()
    {
        while (!at_end() && std::isspace(data[pos]))
            ++pos;
    }

    // A number is optional sign then digits; its value is exact (the digits
    // are compared, not accumulated), and it counts only when it fits.
    bool read_int(int *value)
    {
        skip_space();
        bool negative = false;
        if (!at_end() && (data[pos] == '-' || data[pos] == '+')) {
            negative = data[pos] == '-';
            ++pos;
        }
        if (at_end() || !std::isdigit(data[pos]))
            return false;
        size_t start = pos;
        while (!at_end() && std::isdigit(data[pos]))
            ++pos;
        std::string digits(reinterpret_cast<const char *>(data) + start, pos - start);
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        const std::string limit = negative ? "2147483648" : "2147483647";
        if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit))
            return false;
        long long magnitude = std::stoll(digits);
        *value = static_cast<int>(negative ? -magnitude : magnitude);
        return true;
    }

    int read_answer()
    {
        skip_space();
        return at_end() ? 'n' : data[pos++];
    }
};

void check_position(FILE *in, const Reference &ref)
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
    Reference ref{data, size};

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
