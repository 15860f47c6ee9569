// The deletion bodies decoded as they are read: every shape the records
// allow and every way to fail, checked for the decoded record or the exact
// failure, and against the whole-document decoder the service used before
// (delete_body_reference.h) on the same texts; the hostile bodies that the
// document decoder could not afford are checked for their answer alone.

#include "src/rest/handlers/delete_body.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "src/rest/handlers/chunk_handlers.h"
#include "tests/unit/rest/delete_body_reference.h"
#include "tests/unit/rest/test_http.h"

namespace tessaline::rest {
namespace {

using testing::PieceBody;

// A decoded record as one line: "run=R [{a} {b}]", or "error: TEXT".
template <class T>
std::string Outcome(const platform::Result<T>& r) {
  // The failure is tested first because the branches below read the record through r->, which
  // needs a decoded value.
  if (!r.ok()) return "error: " + r.error().Error();
  // The records name their list differently, ChunkIDs here and Chunks in the other. The choice has
  // to be `if constexpr`: in an ordinary `if`, both branches would be compiled for both records,
  // and the missing member would be an error.
  if constexpr (std::is_same_v<T, cal::DeleteChunk>) {
    return fmt::format("run={} {}", r->RunID, ChunkListText(r->ChunkIDs));
  } else {
    return fmt::format("run={} {}", r->RunID, ChunkListText(r->Chunks));
  }
}

// These four wrappers turn a result into text, so one string comparison covers the run id, the
// order and ids of the chunks, and the exact failure. New* runs the event decoder, Old* the
// reference.
std::string NewDelete(std::string_view text) { return Outcome(DecodeDeleteChunk(text)); }
std::string OldDelete(std::string_view text) { return Outcome(reference::DecodeDeleteChunk(text)); }
std::string NewMOM(std::string_view text) { return Outcome(DecodeDeleteChunkObjectsInput(text)); }
std::string OldMOM(std::string_view text) {
  return Outcome(reference::DecodeDeleteChunkObjectsInput(text));
}

// One text serves both records, because the list key of one is merely an unknown key to the other:
// in the first case `chunkids` gives {a} to DecodeDeleteChunk and `Chunks` gives {b} to
// DecodeDeleteChunkObjectsInput. The expected columns also part where the parse differs: the
// reference takes the first value for DeleteChunk but the whole text for the other, so
// `{"runid":1} {"runid":2} garbage` is run=1 for one and invalid JSON for the other.
TEST(DeleteBodyTest, DecodesAsTheDocumentDecoderDid) {
  struct Case {
    const char* name;
    std::string text;
    std::string del;  // DecodeDeleteChunk
    std::string mom;  // DecodeDeleteChunkObjectsInput
  } cases[] = {
      {"both records", R"({"runid":7,"chunkids":[{"chunkid":"a"}],"Chunks":[{"chunkid":"b"}]})",
       "run=7 [{a}]", "run=7 [{b}]"},
      {"keys in any case", R"({"RunID":7,"CHUNKIDS":[{"ChunkId":"a"}],"chunks":[{"CHUNKID":"b"}]})",
       "run=7 [{a}]", "run=7 [{b}]"},
      {"null entries and entries without an id",
       R"({"chunkids":[null,{},{"x":1},{"chunkid":null}]})", "run=0 [{} {} {} {}]", "run=0 []"},
      {"null record", "null", "run=0 []", "run=0 []"},
      {"null list and run id", R"({"runid":null,"chunkids":null,"Chunks":null})", "run=0 []",
       "run=0 []"},
      {"empty object", "{}", "run=0 []", "run=0 []"},
      {"largest run id", R"({"runid":18446744073709551615})", "run=18446744073709551615 []",
       "run=18446744073709551615 []"},
      {"repeated key: the last wins", R"({"runid":1,"runid":2,"chunkids":[{"chunkid":"a"}],
          "chunkids":[{"chunkid":"b"}]})",
       "run=2 [{b}]", "run=2 []"},
      {"an exact key wins over a folded one wherever it is",
       R"({"runid":1,"RUNID":2,"chunkids":[{"chunkid":"a"}],"ChunkIDs":[{"chunkid":"b"}]})",
       "run=1 [{a}]", "run=1 []"},
      {"among folded keys the first in byte order wins",
       R"({"rUNID":3,"RunId":2,"RUNID":1,"chunkIDs":[{"chunkid":"c"}],"CHUNKIDS":[{"chunkid":"a"}]})",
       "run=1 [{a}]", "run=1 []"},
      {"a chosen null is absent, whatever the others hold",
       R"({"RUNID":null,"RunId":5,"chunkids":[{"CHUNKID":null,"ChunkId":"x"}]})", "run=0 [{}]",
       "run=0 []"},
      {"a wrong type under a key not chosen is no failure",
       R"({"runid":1,"RunId":"t","chunkids":[{"chunkid":"a","CHUNKID":5}],"CHUNKIDS":"t"})",
       "run=1 [{a}]", "run=1 []"},
      {"a failed list replaced by a repeated key",
       R"({"chunkids":[5],"chunkids":[{"chunkid":"b"}],"Chunks":[5],"Chunks":[]})", "run=0 [{b}]",
       "run=0 []"},
      {"unknown keys of every shape",
       R"({"x":[1,[2,{"a":[]}],{"b":{"c":null}}],"runidx":"t","chunkids":[{"chunkid":"a","y":[[]]}]})",
       "run=0 [{a}]", "run=0 []"},
      {"escapes in keys and ids", R"({"\u0072unid":4,"chunkids":[{"chunk\u0069d":"\u00e9\n"}]})",
       "run=4 [{\xc3\xa9\n}]", "run=4 []"},
      {"white space everywhere",
       " \n\t{ \"runid\" : 3 ,\r\n \"chunkids\" : [ { \"chunkid\" : \"a\" } ] } ", "run=3 [{a}]",
       "run=3 []"},
      {"what follows the first value", R"({"runid":1} {"runid":2} garbage)", "run=1 []",
       "error: invalid JSON"},
      {"a number followed by text", "5x", "error: json: cannot unmarshal number into a record",
       "error: invalid JSON"},
      // failures, in the order the records check them
      {"empty", "", "error: unexpected end of JSON input", "error: unexpected end of JSON input"},
      {"white space only", " \r\n\t ", "error: unexpected end of JSON input",
       "error: unexpected end of JSON input"},
      {"truncated", R"({"runid":1,"chunkids":[{"chunkid":"a"})", "error: invalid JSON",
       "error: invalid JSON"},
      {"truncated inside a text", R"({"chunkids":[{"chunkid":"ab)", "error: invalid JSON",
       "error: invalid JSON"},
      {"a syntax failure after a type failure", R"({"runid":"t","chunkids":[5],})",
       "error: invalid JSON", "error: invalid JSON"},
      {"invalid UTF-8", "{\"chunkids\":[{\"chunkid\":\"\xc0\xaf\"}]}", "error: invalid JSON",
       "error: invalid JSON"},
      {"a lone surrogate", R"({"chunkids":[{"chunkid":"\udc00"}]})", "error: invalid JSON",
       "error: invalid JSON"},
      {"a number too large for a double", R"({"x":1e400})", "error: invalid JSON",
       "error: invalid JSON"},
      {"a byte-order mark", "\xef\xbb\xbf{\"runid\":2}", "run=2 []", "run=2 []"},
      {"half a byte-order mark", "\xef\xbb{}", "error: invalid JSON", "error: invalid JSON"},
      {"a record that is a list", R"([{"chunkid":"a"}])",
       "error: json: cannot unmarshal array into a record",
       "error: json: cannot unmarshal array into a record"},
      {"a record that is a text", R"("a")", "error: json: cannot unmarshal string into a record",
       "error: json: cannot unmarshal string into a record"},
      {"negative run id", R"({"runid":-1})",
       "error: json: cannot unmarshal number into field runid of type uint64",
       "error: json: cannot unmarshal number into field runid of type uint64"},
      {"run id past 64 bits", R"({"runid":18446744073709551616})",
       "error: json: cannot unmarshal number into field runid of type uint64",
       "error: json: cannot unmarshal number into field runid of type uint64"},
      {"fractional run id", R"({"runid":1.0})",
       "error: json: cannot unmarshal number into field runid of type uint64",
       "error: json: cannot unmarshal number into field runid of type uint64"},
      {"run id a list", R"({"runid":[1]})",
       "error: json: cannot unmarshal array into field runid of type uint64",
       "error: json: cannot unmarshal array into field runid of type uint64"},
      {"run id a boolean", R"({"runid":true})",
       "error: json: cannot unmarshal boolean into field runid of type uint64",
       "error: json: cannot unmarshal boolean into field runid of type uint64"},
      {"list an object", R"({"chunkids":{"chunkid":"a"},"Chunks":{}})",
       "error: json: cannot unmarshal object into field chunkids of type []Chunk",
       "error: json: cannot unmarshal object into field Chunks of type []Chunk"},
      {"entry a list", R"({"chunkids":[{"chunkid":"a"},["b"]],"Chunks":[[]]})",
       "error: json: cannot unmarshal array into a record",
       "error: json: cannot unmarshal array into a record"},
      {"id a number", R"({"chunkids":[{"chunkid":7}],"Chunks":[{"chunkid":{}}]})",
       "error: json: cannot unmarshal number into field chunkid of type string",
       "error: json: cannot unmarshal object into field chunkid of type string"},
      {"the first failing entry is the failure", R"({"chunkids":[{},5,"a"],"Chunks":[{},"a",5]})",
       "error: json: cannot unmarshal number into a record",
       "error: json: cannot unmarshal string into a record"},
      {"run id checked first in one record, last in the other",
       R"({"chunkids":[5],"Chunks":[5],"runid":"t"})",
       "error: json: cannot unmarshal string into field runid of type uint64",
       "error: json: cannot unmarshal number into a record"},
  };
  // EXPECT rather than ASSERT lets the remaining checks and cases run after a mismatch, and the
  // trace names the case that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewDelete(c.text), c.del);
    EXPECT_EQ(NewMOM(c.text), c.mom);
    // The table says what the document decoder said.
    EXPECT_EQ(OldDelete(c.text), c.del);
    // Checking the reference against the same column keeps the table honest: an expectation edited
    // to suit the event decoder alone fails here.
    EXPECT_EQ(OldMOM(c.text), c.mom);
  }
}

// Random texts built from the records' keys in several cases, values of
// every type, nesting, repetition, and then cut or spoiled: both decoders
// give the same record or the same failure text.
class RandomBody {
 public:
  // The seed fixes the engine's output, so a failing run can be repeated. The distribution used in
  // Pick is left to the standard library, so another library may build other texts from the same
  // seed.
  explicit RandomBody(unsigned seed) : gen_(seed) {}

  // A record or a value, or, `long`, a list of a few thousand of them (so
  // that the reader renews its lexer many times within one body).
  std::string Next(bool longList = false) {
    std::string text;
    if (longList) {
      // Half of the long bodies are a bare list, which is a type failure as a record, and half put
      // the list under `chunkids`, where its entries are decoded.
      text = Pick(2) ? "[" : R"({"chunkids":[)";
      // Between 1000 and 3999 elements. The count is drawn once, in the loop's initialiser; drawn
      // in the condition, it would change on each pass.
      for (std::size_t i = 0, n = 1000 + Pick(3000); i < n; ++i) {
        if (i > 0) text += ',';
        // Starting at depth 1 lets an element be a scalar; at depth 0 Value gives only objects and
        // lists.
        Value(text, 1);
      }
      // The first character still tells which opening was chosen, since the insertions and
      // spoiling come later. Closing after them could pick the wrong ending.
      text += text[0] == '[' ? "]" : "]}";
    } else {
      Value(text, 0);
    }
    // Somewhere, what a lexer could take for a byte-order mark.
    if (Pick(8) == 0) text.insert(Pick(text.size() + 1), "\xef\xbb\xbf");
    // Runs of white space anywhere, texts included (where blanks count and
    // line feeds are refused).
    for (std::size_t n = Pick(4); n > 0 && !text.empty(); --n) {
      // Inserts one to three copies of a single blank character. The size is read again on each
      // pass, as the text has grown.
      text.insert(Pick(text.size() + 1), std::string(1 + Pick(3), " \t\n\r"[Pick(4)]));
    }
    // Three of the six draws damage or extend the text; the other three leave it as built, so
    // about half the bodies skip this step.
    switch (Pick(6)) {
      case 0:
        // The new length runs from 0 to the full size, so the result may be an empty text or the
        // uncut one.
        text.resize(Pick(text.size() + 1));  // cut
        break;
      case 1:
        // The literal holds 11 characters, and Pick(11) has to follow it if characters are added
        // or removed. The emptiness check matters because Pick cannot take 0.
        if (!text.empty()) text[Pick(text.size())] = "{}[],:\" x0\\"[Pick(11)];  // spoiled
        break;
      case 2:
        // A trailing blank is accepted for both records, while ` {} x` tells the two parses apart:
        // ignored after the first value, refused in a whole document.
        text += Pick(2) ? " " : " {} x";  // what follows
        break;
      default:
        break;
    }
    return text;
  }

 private:
  // Gives a number from 0 to n - 1. n must be at least 1: with 0, n - 1 wraps to the largest
  // size_t and the result would index far outside a text or table.
  std::size_t Pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_);
  }

  // Appends one value to `out`, calling itself and Object one level deeper for what is nested.
  // Because the text is built in place, separators and brackets have to be written in order around
  // the calls.
  void Value(std::string& out, int depth) {
    // Scalars chosen for the edges of a run id and of the parser: the largest uint64 and the
    // number after it, a negative, a fraction, and 1e400, which overflows a double and makes the
    // whole text invalid wherever it stands.
    static const char* kScalars[] = {"0",
                                     "5",
                                     "-1",
                                     "1.5",
                                     "-0",
                                     "1e400",
                                     "true",
                                     "false",
                                     "null",
                                     "\"\"",
                                     "\"a\"",
                                     "\"\\u00e9\"",
                                     "18446744073709551615",
                                     "18446744073709551616"};
    // Past depth 4 only scalars are made, which ends the recursion. At depth 0 the draw is 0 to 2,
    // and both 0 and 2 become an object, so about two thirds of top values are objects and the
    // rest lists. At depths 1 to 4 the draw is 0 to 3, and both 2 and 3 give a scalar.
    const std::size_t kind = depth > 4 ? 2 : Pick(depth == 0 ? 3 : 4);
    if (kind == 0 || (depth == 0 && kind == 2)) {
      Object(out, depth);
    } else if (kind == 1) {
      out += '[';
      const std::size_t n = Pick(4);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        Value(out, depth + 1);
      }
      out += ']';
    } else {
      out += kScalars[Pick(std::size(kScalars))];
    }
  }

  // Writes zero to four members, with keys drawn independently, so one object can hold the same
  // key twice or several spellings of it. That exercises the rules for choosing among repeated and
  // folded keys.
  void Object(std::string& out, int depth) {
    // `runidx` is a near miss that a prefix match would wrongly take for `runid`. Keys are not
    // tied to a level, so `chunkid` may turn up in the record and `runid` in an entry.
    static const char* kKeys[] = {"runid",    "RunID",    "RUNID",   "rUnId",  "chunkids",
                                  "ChunkIDs", "CHUNKIDS", "Chunks",  "chunks", "CHUNKS",
                                  "chunkid",  "ChunkId",  "CHUNKID", "x",      "runidx"};
    out += '{';
    const std::size_t n = Pick(5);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += '"';
      out += kKeys[Pick(std::size(kKeys))];
      out += "\":";
      Value(out, depth + 1);
    }
    out += '}';
  }

  // Shared by each Pick, so a text depends on the draws before it. Adding or removing one draw
  // changes the bodies that follow it.
  std::mt19937 gen_;
};

TEST(DeleteBodyTest, RandomBodiesDecodeAsBefore) {
  // One generator feeds both loops, so the long bodies depend on the 40000 short ones drawn first.
  // The reference has no cap on chunks, so the generated lists, at most 3999 elements before
  // spoiling, must stay within kMaxDeleteChunkIds for the two decoders to agree.
  RandomBody bodies(27);
  for (int i = 0; i < 40000; ++i) {
    const std::string text = bodies.Next();
    // The trace prints the body on a mismatch, and ASSERT stops at the first one, so a single
    // failing text is reported instead of thousands.
    SCOPED_TRACE(text);
    ASSERT_EQ(NewDelete(text), OldDelete(text));
    ASSERT_EQ(NewMOM(text), OldMOM(text));
  }
  for (int i = 0; i < 300; ++i) {
    const std::string text = bodies.Next(/*longList=*/true);
    ASSERT_EQ(NewDelete(text), OldDelete(text)) << text;
    ASSERT_EQ(NewMOM(text), OldMOM(text)) << text;
  }
}

// The reader starts a new lexer every few thousand tokens, after
// punctuation: whatever comes right after that point (a byte-order mark, a
// run of blanks, a text) reads as it did. Bodies of punctuation alone, with
// the piece placed after each token around the first renewals.
TEST(DeleteBodyTest, ReadsTheSameAcrossLexerRenewals) {
  // ends[k] is the offset just past token k, counting from 0, so inserting there puts a piece
  // between token k and the next.
  std::vector<std::size_t> ends;  // where each token ends
  std::string list = "[";
  ends.push_back(list.size());
  for (int i = 0; i < 5000; ++i) {
    list += i == 0 ? "[" : ",[";
    // The comma and bracket are appended together, so the comma ends one byte before the new size.
    // After `[[]` the ends are 1, 2, 3; adding `,[` makes the size 5 and records 4 for the comma
    // and 5 for the bracket.
    if (i > 0) ends.push_back(list.size() - 1);
    ends.push_back(list.size());
    list += "]";
    ends.push_back(list.size());
  }
  list += "]";
  for (const char* piece : {"\xef\xbb\xbf", "\xef\xbb\xbf[]", " \n\t ", "\"a\"", "\" \"", "x"}) {
    // Tokens repeat in threes here, so index % 3 is 0 for a comma, 1 for `[` and 2 for `]`. Twenty
    // places in a row therefore try the piece after each kind several times.
    for (std::size_t token = 4090; token < 4110; ++token) {
      // A fresh copy for each place, since an insertion shifts the offsets held in `ends`.
      std::string text = list;
      text.insert(ends[token], piece);
      // The same text under an unknown key, with 13 tokens ahead of it, which moves the piece to a
      // later place in the token count. A bare list can only end in a type or syntax failure; here
      // a valid piece must also leave chunk {a} intact.
      const std::string record = R"({"chunkids":[{"chunkid":"a"}],"x":)" + text + "}";
      SCOPED_TRACE(::testing::Message() << piece << " after token " << token);
      ASSERT_EQ(NewDelete(text), OldDelete(text));
      ASSERT_EQ(NewDelete(record), OldDelete(record));
      ASSERT_EQ(NewMOM(record), OldMOM(record));
    }
  }
}

// Bodies the document decoder could not afford: each gets its answer while
// what the decoder keeps stays bounded (the figures are bench/'s).
TEST(DeleteBodyTest, HostileBodies) {
  // Built from the constant, so the expected failure texts follow a change of the cap.
  const std::string cap = std::to_string(kMaxDeleteChunkIds);
  // Joins n copies of `piece` with `sep` between them and none at the end: repeat("{}", 3) gives
  // `{},{},{}`. Reserving first avoids repeated growth for texts of megabytes.
  auto repeat = [](std::string_view piece, std::size_t n, std::string_view sep = ",") {
    std::string out;
    out.reserve(n * (piece.size() + sep.size()));
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += sep;
      out += piece;
    }
    return out;
  };
  // Together the cap cases fix the order of failures: a syntax failure, a failing entry or a run
  // id of the wrong type is reported ahead of the cap, even when it comes after the entry that
  // passed it. A repeated key that replaces the long list removes the cap failure altogether.
  struct Case {
    const char* name;
    std::string text;
    // An empty string marks the case that must succeed with a full list; its outcome line would be
    // too long to write out.
    std::string del;
  } cases[] = {
      {"nested lists", std::string(2 << 20, '[') + std::string(2 << 20, ']'),
       "error: json: cannot unmarshal array into a record"},
      {"nested lists, never closed", std::string(2 << 20, '['), "error: invalid JSON"},
      {"deep nesting under an unknown key",
       R"({"x":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') +
           R"(,"chunkids":[{"chunkid":"a"}]})",
       "run=0 [{a}]"},
      {"deep nesting in an entry",
       R"({"chunkids":[)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "]}",
       "error: json: cannot unmarshal array into a record"},
      {"millions of empty objects", R"({"runid":1,"chunkids":[)" + repeat("{}", 3 << 19) + "]}",
       "error: json: field chunkids holds more than " + cap + " chunks"},
      {"millions of empty objects, cut", R"({"chunkids":[)" + repeat("{}", 3 << 19),
       "error: invalid JSON"},
      {"white space before a failure", "{" + std::string(2 << 20, '\n') + "x",
       "error: invalid JSON"},
      {"exactly the cap", R"({"chunkids":[)" + repeat("null", kMaxDeleteChunkIds) + "]}", ""},
      {"one past the cap", R"({"chunkids":[)" + repeat("null", kMaxDeleteChunkIds + 1) + "]}",
       "error: json: field chunkids holds more than " + cap + " chunks"},
      {"past the cap, then a failing entry",
       R"({"chunkids":[)" + repeat("null", kMaxDeleteChunkIds + 1) + ",7]}",
       "error: json: cannot unmarshal number into a record"},
      {"past the cap, then a run id of the wrong type",
       R"({"chunkids":[)" + repeat("null", kMaxDeleteChunkIds + 1) + R"(],"runid":"t"})",
       "error: json: cannot unmarshal string into field runid of type uint64"},
      {"past the cap under a key then replaced",
       R"({"chunkids":[)" + repeat("null", kMaxDeleteChunkIds + 1) +
           R"(],"chunkids":[{"chunkid":"a"}]})",
       "run=0 [{a}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoded here without NewDelete, because the full-list case needs the record itself to count
    // its chunks.
    auto del = DecodeDeleteChunk(c.text);
    if (c.del.empty()) {
      // ASSERT leaves the test on a failure, so the size below is read only from a decoded record.
      ASSERT_TRUE(del.ok()) << del.error().Error();
      EXPECT_EQ(del->ChunkIDs.size(), kMaxDeleteChunkIds);
      continue;
    }
    EXPECT_EQ(Outcome(del), c.del);
  }
}

// The body as the handlers read it: in pieces, up to the limit, a failed
// read winning over whatever the bytes before it decode to.
TEST(DeleteBodyTest, BodyTextReadsAsTheHandlersDid) {
  // A failure point that no body here is long enough to reach.
  constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  // 56 bytes long; the limits, failure points and byte counts below are set relative to this size.
  const std::string good = R"({"runid":1,"chunkids":[{"chunkid":"a"},{"chunkid":"b"}]})";
  struct Case {
    const char* name;
    std::string body;
    // The most bytes the source hands over in one read; small pieces split keys and texts between
    // reads.
    std::size_t piece;
    // The source's reads fail once this many bytes have been given.
    std::size_t failAfter;
    std::size_t limit;
    // Decides what a body longer than the limit means: kUnread leaves the rest in the source and
    // decodes what came before, kFails makes the length itself the failure.
    BodyText::Past past;
    std::string outcome;
    std::size_t read;  // bytes taken from the body
  } cases[] = {
      {"one byte at a time", good, 1, kNever, 1000, BodyText::Past::kUnread, "run=1 [{a} {b}]",
       good.size()},
      {"what follows is read to the limit", good + " trailing", 3, kNever, 1000,
       BodyText::Past::kUnread, "run=1 [{a} {b}]", good.size() + 9},
      {"past the limit is left unread", good + std::string(100, ' '), 7, kNever, good.size() + 10,
       BodyText::Past::kUnread, "run=1 [{a} {b}]", good.size() + 10},
      {"a value cut by the limit", good, 1000, kNever, good.size() - 1, BodyText::Past::kUnread,
       "error: invalid JSON", good.size() - 1},
      {"a read failure inside the value", good, 5, 20, 1000, BodyText::Past::kUnread,
       "error: connection reset by peer", 20},
      {"a read failure after the value", good + "   ", 5, good.size() + 1, 1000,
       BodyText::Past::kUnread, "error: connection reset by peer", good.size() + 1},
      {"a read failure after a syntax failure", "{x" + std::string(50, ' '), 5, 30, 1000,
       BodyText::Past::kUnread, "error: connection reset by peer", 30},
      {"whole body within the limit", good, 4, kNever, good.size(), BodyText::Past::kFails,
       "run=1 [{a} {b}]", good.size()},
      {"whole body past the limit", good + " ", 4, kNever, good.size(), BodyText::Past::kFails,
       "error: http: request body too large", good.size() - good.size() % 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept as a local because its Position() is compared at the end with what was read through the
    // request.
    PieceBody source(c.body, c.piece, c.failAfter);
    Fields fields;
    Request request("POST", "/", Target{"/", ""}, 11, fields, source, "127.0.0.1:1");
    BodyText body(request, c.limit, c.past);
    auto decoded = DecodeDeleteChunk(body);
    // Finish has to come after decoding and before the result is used: its failure replaces the
    // decoded outcome, whether record or error. For `{x` with a read failing at byte 30, the
    // syntax failure gives way to the connection's. It also settles the byte count: with `
    // trailing` after the value, 65 bytes are expected, not 56.
    if (platform::Status s = body.Finish(); !s.ok()) {
      decoded = platform::Result<cal::DeleteChunk>(s.error());
    }
    EXPECT_EQ(Outcome(decoded), c.outcome);
    EXPECT_EQ(body.BytesRead(), c.read);
    // The source normally stands where BytesRead says. A body that is too large is the exception:
    // 57 bytes against a limit of 56 count as 56 read, while the source is expected at its end,
    // 57.
    EXPECT_EQ(
        source.Position(),
        c.read + (c.outcome == "error: http: request body too large" ? c.body.size() - c.read : 0));
  }
}

}  // namespace
}  // namespace tessaline::rest
