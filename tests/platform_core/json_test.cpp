/*
 * Tests a JSON reader and writer that work on `Value`. The first tests check four things. Numbers
 * keep their kind (Int, UInt or Double) and their sign through a parse, write and parse cycle.
 * Output is compact and keeps insertion order. A repeated key keeps its last value at its first
 * position. Fragments, malformed input, deep nesting and values JSON cannot hold are refused with
 * code 3840 from the reader or 3852 from the writer, and the message is read from the error's
 * userInfo. Later tests compare the reader against nlohmann::json on hand-picked documents and on
 * random ones from a seeded `DocumentMaker`, whole and damaged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/JSON.h"
#include "support/JsonReference.h"

using namespace pellix::platform;

namespace {

// Parses with the given options and, on failure, records a non-fatal failure showing the text and
// any error description. It then returns a default `Value` so the calling test keeps running.
Value parseOK(std::string_view text, unsigned options = 0) {
    ErrorPtr error;
    auto v = JSON::parse(text, options, &error);
    EXPECT_TRUE(v.has_value()) << text << ": " << (error ? error->description() : "");
    return v.value_or(Value());
}

// Returns the "NSDebugDescription" entry of the error's userInfo, or an empty string when there is
// no error or no such entry. Tests search this text with find, so they only need to match part of
// the message.
std::string debugText(const ErrorPtr& e) {
    const Value* d = e ? e->userInfo().find("NSDebugDescription") : nullptr;
    return d ? d->asString() : "";
}

}  // namespace

// Cases straddle the 64-bit limits: 9223372036854775807 stays Int, one more becomes UInt, and UInt
// holds up to 18446744073709551615.
TEST(JSON, NumbersKeepTheirKindAndValueThroughARoundTrip) {
    struct Case {
        const char* text;
        Value::Type type;
    } cases[] = {
        {"0", Value::Type::Int},
        {"-9223372036854775808", Value::Type::Int},
        {"9223372036854775807", Value::Type::Int},
        {"9223372036854775808", Value::Type::UInt},
        {"18446744073709551615", Value::Type::UInt},
        {"1.0", Value::Type::Double},
        {"3.0", Value::Type::Double},
        {"0.1", Value::Type::Double},
        {"-0.0", Value::Type::Double},
        {"1e+100", Value::Type::Double},
        {"2.2250738585072014e-308", Value::Type::Double},
        {"0.30000000000000004", Value::Type::Double},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each number is wrapped in an array because a bare top-level number is a fragment, which
        // is refused without `kFragmentsAllowed`.
        Value v = parseOK(std::string("[") + c.text + "]");
        ASSERT_EQ(v.asArray().at(0).type(), c.type);
        auto text = JSON::write(v);
        ASSERT_TRUE(text);
        Value back = parseOK(*text);
        ASSERT_EQ(back, v) << *text;
        EXPECT_EQ(back.asArray().at(0).type(), c.type);
        // -0.0 equals 0.0 under ==, so the sign bit is compared on its own.
        if (c.type == Value::Type::Double) {
            EXPECT_EQ(std::signbit(back.asArray()[0].asDouble()), std::signbit(v.asArray()[0].asDouble()));
        }
    }
    EXPECT_EQ(parseOK("[18446744073709551615]").asArray()[0].asUInt(), std::numeric_limits<std::uint64_t>::max());
    // Beyond 64 bits the number can only be a double.
    EXPECT_TRUE(parseOK("[18446744073709551616]").asArray()[0].isDouble());
}

TEST(JSON, WritesCompactTextInInsertionOrderWithPlatformEscapes) {
    Value v(Dictionary{{"z", 1},
                       {"url", "http://a/b"},
                       {"text", "q\"\\\n\t\x01 \xe4\xb8\xad"},
                       {"list", Array{Value(true), Value(nullptr), Value(2.5)}},
                       {"a", Dictionary{}}});
    EXPECT_EQ(JSON::write(v).value(),
              R"({"z":1,"url":"http:\/\/a\/b","text":"q\"\\\n\t\u0001 )"
              "\xe4\xb8\xad"
              R"(","list":[true,null,2.5],"a":{}})");
    EXPECT_EQ(parseOK(*JSON::write(v)), v);
    // Pretty printing indents by two spaces and puts " : " between key and value.
    EXPECT_EQ(JSON::write(Value(Dictionary{{"a", Array{Value(1)}}}), JSON::kPrettyPrinted).value(),
              "{\n  \"a\" : [\n    1\n  ]\n}");
}

TEST(JSON, ReadsEscapesSurrogatesAndByteOrderMark) {
    Value v = parseOK("\xef\xbb\xbf{\"k\":\"\\u4e2d\\ud83d\\ude00\\/\"}");
    EXPECT_EQ(v.get("k")->asString(), "\xe4\xb8\xad\xf0\x9f\x98\x80/");
}

TEST(JSON, RepeatedKeysKeepTheLastValueAtTheFirstPosition) {
    // The second "a" replaces the value 3 but not the position, so "a" is still written before
    // "b".
    EXPECT_EQ(JSON::write(parseOK(R"({"a":1,"b":2,"a":3})")).value(), R"({"a":3,"b":2})");
    // Same rule once the object is large enough to be indexed.
    std::string text = "{";
    // Builds 100 distinct keys k0 to k99 and then repeats k5, so the size stays 100 and k5 stays
    // at index 5.
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k5\":\"again\"}";
    Value big = parseOK(text);
    ASSERT_EQ(big.asDictionary().size(), 100u);
    EXPECT_EQ(big.asDictionary().keys()[5], "k5");
    EXPECT_EQ(big.get("k5")->asString(), "again");
}

// Containers inside containers, arrays and objects interleaved, each closing
// with exactly its own members, in document order; a repeated key whose new
// value is itself a container, in a small object and in an indexed one.
TEST(JSON, NestedContainersKeepTheirOwnMembersInOrder) {
    // The first "a" holds an array with nested containers and is later replaced by an object. The
    // whole array disappears from the output while "a" stays first, and "d" and "k" are untouched.
    EXPECT_EQ(JSON::write(parseOK(R"({"a":[1,{"b":[2,[]],"c":{}},[3]],"d":{"e":[{"f":null}],"g":true},)"
                                  R"("a":{"h":[4,{"i":"j"}]},"k":[]})"))
                  .value(),
              R"({"a":{"h":[4,{"i":"j"}]},"d":{"e":[{"f":null}],"g":true},"k":[]})");

    // Builds an array whose second element is an object of 40 members, each shaped [i,{"n":i}],
    // and then repeats "k7" with an object value. The expected text has the same members with the
    // new k7 value at position 7 and no comma after k39.
    std::string text = R"([{"x":[[],{}]},{)";
    std::string expected = R"([{"x":[[],{}]},{)";
    for (int i = 0; i < 40; ++i) {
        const std::string member = "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + ",{\"n\":" +
                                   std::to_string(i) + "}]";
        text += member + ",";
        expected += (i == 7 ? std::string(R"("k7":{"again":[7]})") : member) + (i < 39 ? "," : "");
    }
    // A trailing [{}] after the large object checks that the reader goes back to the outer array
    // with the right members.
    text += R"("k7":{"again":[7]}},[{}]])";
    expected += R"(},[{}]])";
    EXPECT_EQ(JSON::write(parseOK(text)).value(), expected);
}

TEST(JSON, FragmentsOnlyWhenAllowed) {
    struct Case {
        const char* text;
        Value value;
    } cases[] = {{"12", Value(12)}, {"\"s\"", Value("s")}, {" null ", Value()}, {"true", Value(true)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ErrorPtr error;
        // Without options, each top-level scalar is refused with code 3840 and a message
        // mentioning fragments. It is accepted once `kFragmentsAllowed` is given.
        EXPECT_FALSE(JSON::parse(c.text, 0, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), 3840);
        EXPECT_NE(debugText(error).find("fragments"), std::string::npos);
        EXPECT_EQ(parseOK(c.text, JSON::kFragmentsAllowed | JSON::kMutableLeaves), c.value);
    }
    // The writer refuses a top-level scalar in the same way unless `kWriteFragmentsAllowed` is
    // given.
    EXPECT_FALSE(JSON::write(Value(1)));
    EXPECT_EQ(JSON::write(Value(1), JSON::kWriteFragmentsAllowed).value(), "1");
}

TEST(JSON, MalformedInputIsAnErrorWithPosition) {
    struct Case {
        std::string text;
        const char* expect;  // part of the debug description
    } cases[] = {
        {"{\"a\":1} x", "Garbage at end"},
        {"[1][2]", "Garbage at end"},
        {"[\"\xff\"]", "Unable to convert data to string"},
        {"[\"\xc0\xaf\"]", "Unable to convert data to string"},  // overlong "/"
        {"[\"\xed\xa0\x80\"]", "Unable to convert data to string"},  // encoded surrogate
        {"[\"\\ud800\"]", "Invalid value"},
        {"", "Unexpected end of file"},
        {"[1,", "Unexpected end of file"},
        {"{\"a\"}", "Invalid value"},
        {"[01]", "Invalid value"},
        {"[NaN]", "Invalid value"},
        {"[1e999]", "Number out of range"},
        {"[1,]", "Invalid value"},
        {"\n\n  [tru]", "line 3"},
        {std::string("[1]\0", 4), "Garbage at end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ErrorPtr error;
        // `kFragmentsAllowed` is passed so that each failure comes from the listed fault rather
        // than from a top-level scalar.
        EXPECT_FALSE(JSON::parse(c.text, JSON::kFragmentsAllowed, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
        EXPECT_EQ(error->code(), 3840);
        EXPECT_NE(debugText(error).find(c.expect), std::string::npos) << debugText(error);
    }
}

TEST(JSON, DepthCapRefusesDeepNestingWithoutRecursing) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Exactly `kMaxDepth` levels of brackets are accepted, and one level more is refused with "Too
    // many nested".
    EXPECT_TRUE(JSON::parse(nested(JSON::kMaxDepth)));
    ErrorPtr error;
    EXPECT_FALSE(JSON::parse(nested(JSON::kMaxDepth + 1), 0, &error));
    ASSERT_TRUE(error);
    EXPECT_NE(debugText(error).find("Too many nested"), std::string::npos);
    // A hostile document far deeper than the cap is refused just the same.
    EXPECT_FALSE(JSON::parse(std::string(1'000'000, '[')));
    // A lower cap passed as the fourth argument refuses five levels when the cap is four.
    EXPECT_FALSE(JSON::parse(nested(5), 0, nullptr, 4));
    // The writer refuses what the reader would refuse.
    Value deep = Array{};
    // Starting from one empty array and wrapping it `kMaxDepth` times gives `kMaxDepth` + 1
    // levels, one more than the reader accepts.
    for (std::size_t i = 0; i < JSON::kMaxDepth; ++i) deep = Array{deep};
    EXPECT_FALSE(JSON::write(deep));
}

TEST(JSON, WriterRefusesValuesJSONCannotHold) {
    struct Case {
        const char* name;
        Value value;
    } cases[] = {
        {"nan", Array{Value(std::nan(""))}},
        {"infinity", Dictionary{{"x", std::numeric_limits<double>::infinity()}}},
        {"bytes", Array{Value(Bytes{1, 2})}},
        {"invalid UTF-8", Array{Value("\xff")}},
        {"invalid UTF-8 key", Dictionary{{"\xc3", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorPtr error;
        EXPECT_FALSE(JSON::write(c.value, 0, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), 3852);
        EXPECT_FALSE(JSON::isValidJSONObject(c.value));
    }
    EXPECT_TRUE(JSON::isValidJSONObject(Value(Dictionary{{"a", 1}})));
    EXPECT_FALSE(JSON::isValidJSONObject(Value("top-level text")));
}

namespace {

using pellix::test::fromReference;

// nlohmann parses with exceptions turned off and yields a discarded value on failure. The reader
// under test must succeed exactly when the reference does, and its result must equal the reference
// converted by `fromReference`; on failure it must give code 3840. An ASSERT here only leaves this
// helper, so callers check `HasFatalFailure`.
void expectSameAsReference(const std::string& text) {
    SCOPED_TRACE(testing::Message() << "text: " << testing::PrintToString(text));
    const auto reference = nlohmann::json::parse(text, nullptr, false);
    ErrorPtr error;
    const auto ours = JSON::parse(text, JSON::kFragmentsAllowed, &error);
    ASSERT_EQ(ours.has_value(), !reference.is_discarded()) << (error ? debugText(error) : "");
    if (ours) {
        EXPECT_EQ(*ours, fromReference(reference));
    } else {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), 3840);
    }
}

// Random documents of every kind of member, then the same with a few bytes
// changed, deleted or repeated.
class DocumentMaker {
public:
    // A fixed seed makes `mt19937` produce the same documents on every run.
    explicit DocumentMaker(unsigned seed) : rng_(seed) {}

    std::string document() {
        std::string out;
        value(out, 0);
        // Optional whitespace before and after the top-level value.
        return space() + out + space();
    }

    std::string mutated(std::string text) {
        // The replacement bytes are JSON punctuation, number characters, control bytes and lead or
        // continuation bytes that can form malformed UTF-8.
        static const char kBytes[] = {'"', '\\', ',', ':', '[', ']', '{', '}', 'e', 'E', '-', '+', '.', '0',
                                      '9', ' ', '\t', 'u', 'n', '/', '\x1f', '\x7f', '\xc3', '\xa9', '\xed',
                                      '\xa0', '\xf4', '\x90', '\xe0', '\xc0', '\xff'};
        // Makes one to three edits: replace a byte, delete it, or duplicate it in place.
        const int edits = 1 + pick(3);
        // Stops once the text is empty, since pick(0) would ask for the empty range 0 to -1.
        for (int i = 0; i < edits && !text.empty(); ++i) {
            const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
            switch (pick(3)) {
            case 0: text[at] = kBytes[pick(sizeof kBytes)]; break;
            case 1: text.erase(at, 1); break;
            default: text.insert(at, 1, text[at]); break;
            }
        }
        return text;
    }

private:
    // Returns a uniform integer from 0 to n-1, so n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string space() {
        // Three of the six entries are empty, so half the time no whitespace is added.
        static const char* kSpaces[] = {"", "", "", " ", "\n", "\r\n\t "};
        return kSpaces[pick(6)];
    }

    void value(std::string& out, int depth) {
        // Beyond depth 4 only cases 0 to 3 can be picked, which are all scalars, so nesting stops.
        // Strings come from two cases and so appear more often.
        switch (pick(depth > 4 ? 4 : 6)) {
        case 0: out += string(); break;
        case 1: out += number(); break;
        case 2: out += (const char*[]){"true", "false", "null"}[pick(3)]; break;
        case 3: out += string(); break;
        case 4: {
            out += '[' + space();
            // Arrays get zero to four elements, and objects zero to five members.
            const int n = pick(5);
            for (int i = 0; i < n; ++i) {
                if (i) out += space() + ',' + space();
                value(out, depth + 1);
            }
            out += space() + ']';
            break;
        }
        default: {
            out += '{' + space();
            const int n = pick(6);
            for (int i = 0; i < n; ++i) {
                if (i) out += space() + ',' + space();
                // Few distinct keys, so some repeat.
                out += pick(2) ? "\"k" + std::to_string(pick(4)) + "\"" : string();
                out += space() + ':' + space();
                value(out, depth + 1);
            }
            out += space() + '}';
        }
        }
    }

    std::string string() {
        static const char* kPieces[] = {"a", "plain text ", "\\\"", "\\\\", "\\/", "\\b\\f\\n\\r\\t",
                                        "\\u0041", "\\u00e9", "\\u4E2D", "\\ud83d\\ude00", "\\u0000",
                                        "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xef\xbf\xbf",
                                        "\xf4\x8f\xbf\xbf", "0123456789abcdef", "\\uDBFF\\uDFFF"};
        std::string s = "\"";
        const int n = pick(5);
        for (int i = 0; i < n; ++i) s += kPieces[pick(sizeof kPieces / sizeof *kPieces)];
        return s + "\"";
    }

    // The list includes numbers at and just past the 64-bit integer limits, exponents past the
    // double range in both directions, and more digits than a double holds.
    std::string number() {
        static const char* kNumbers[] = {"0", "-0", "1", "-1", "42", "9223372036854775807", "-9223372036854775808",
                                         "9223372036854775808", "18446744073709551615", "18446744073709551616",
                                         "-9223372036854775809", "0.5", "-0.0", "1e10", "1E+2", "2.5e-3",
                                         "1.7976931348623157e308", "4.9e-324", "1e-400", "123456789012345678901234567890",
                                         "0.1", "3.141592653589793238462643383279"};
        return kNumbers[pick(sizeof kNumbers / sizeof *kNumbers)];
    }

    std::mt19937 rng_;
};

}  // namespace

// Hand-picked documents at the edges of the grammar, then thousands of random
// ones, whole and damaged: accepted exactly when the reference reader accepts
// them, and then with the same values.
TEST(JSON, ReadsExactlyWhatTheReferenceReaderReadsWithTheSameValues) {
    // These cover leading zeros, bare signs and dots, lone or broken surrogate escapes, overlong
    // and out-of-range UTF-8, truncated strings, missing or trailing separators, repeated keys, a
    // byte order mark and whitespace-only input.
    const std::string edges[] = {
        "[]", "{}", " [ ] ", "[[[]],{}]", R"({"a":{"b":[1,2,{"c":null}]}})", "[1.5e3,-0,0e0,0E-0]",
        "[01]", "[-]", "[1.]", "[.5]", "[1e]", "[1e+]", "[+1]", "[-01]", "[1.0e+308]", "[1e309]", "[-1e309]",
        "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"\\ud800\\u0041\"]", "[\"\\uD83D\\uDE00\"]", "[\"\\u00\"]",
        "[\"\\x\"]", "[\"\t\"]", "[\"\x7f\"]", "[\"\xc2\x80\"]", "[\"\xc1\xbf\"]", "[\"\xe0\x9f\xbf\"]",
        "[\"\xed\x9f\xbf\"]", "[\"\xed\xa0\x80\"]", "[\"\xf0\x8f\xbf\xbf\"]", "[\"\xf4\x90\x80\x80\"]",
        "[\"\xf5\x80\x80\x80\"]", "[\"\xe4\xb8\"]", "[\"abc", "[\"abc\\", "{\"a\" 1}", "{\"a\":}", "{,}",
        "{\"a\":1,}", "[1 2]", "[true false]", "[tru]", "[nul]", "[falsey]", "[null]x", "\xef\xbb\xbf[1]",
        "{\"a\":1,\"a\":[2],\"b\":3,\"a\":{}}", "[1]]", "{\"a\":1}}", "[", "{", "{\"a\"", "  ", "[1,[2,[3]]]",
    };
    for (const std::string& text : edges) expectSameAsReference(text);

    DocumentMaker maker(20251211);
    // Each round checks a well-formed document and then a damaged copy of it.
    for (int i = 0; i < 3000; ++i) {
        const std::string text = maker.document();
        expectSameAsReference(text);
        expectSameAsReference(maker.mutated(text));
        // Stops at the first fatal failure instead of repeating it for the remaining rounds.
        if (HasFatalFailure()) return;
    }
}

// Strings of every length around the reader's eight-byte steps, with an
// escape, a control character, a quote or a character of two to four bytes
// (well-formed or not) at every position; and lists of records whose sizes
// rise and fall, nested in each other, as the reader reserves each record's
// room from the one before it at its depth.
TEST(JSON, StringsAtEveryOffsetAndRecordsOfChangingSizeReadAsTheReferenceReads) {
    // A bare quote ends the string early, and a lone backslash escapes the closing quote, so both
    // give malformed documents.
    const std::string specials[] = {"\\\"", "\\\\", "\\u0041", "\\n", "\x01", "\x1f", "\x7f", "\"",
                                    "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xc3", "\xed\xa0\x80", "\\"};
    // Lengths 0 to 24, with the special inserted at every offset from 0 to length. Each body is
    // used both as an array string and as an object key.
    for (std::size_t length = 0; length <= 24; ++length) {
        for (const std::string& special : specials) {
            for (std::size_t at = 0; at <= length; ++at) {
                std::string body(length, 'a');
                body.insert(at, special);
                expectSameAsReference("[\"" + body + "\"]");
                expectSameAsReference("{\"" + body + "\":1}");
            }
        }
    }

    // Record sizes rise and fall, and include empty records and one of 40 members.
    const int sizes[] = {5, 5, 1, 0, 8, 2, 40, 3, 3, 0, 1};
    std::string records = "[";
    for (int r = 0; r < static_cast<int>(std::size(sizes)); ++r) {
        if (r) records += ',';
        records += '{';
        for (int k = 0; k < sizes[r]; ++k) {
            if (k) records += ',';
            records += "\"k" + std::to_string(k) + "\":";
            // Every third member a record itself, one level down, of a size
            // that changes too; one key repeated in the large record.
            if (k % 3 == 2)
                records += "{\"in\":" + std::to_string(k) + (r % 2 ? ",\"odd\":[1,{}]" : "") + "}";
            else
                records += "\"v" + std::to_string(r * 100 + k) + "\"";
        }
        // Repeating k4 in the 40-member record keeps its size at 40 but replaces its value with an
        // object.
        if (sizes[r] == 40) records += ",\"k4\":{\"again\":true}";
        records += '}';
    }
    records += "]";
    expectSameAsReference(records);
    // The same list appears twice in one object, so the second read follows a finished read of
    // identical records.
    expectSameAsReference("{\"list\":" + records + ",\"more\":" + records + "}");
}
