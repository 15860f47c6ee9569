#include "src/rest/handlers/delete_body.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::rest {
namespace {

namespace json = platform::json;
using platform::ErrorT;
using platform::Result;
using platform::Status;
using ValueType = json::Json::value_t;

// What a deletion body decodes into: a run id and a list of chunks, under
// the keys "runid" and `listKey`. The events of the body arrive one by one;
// each key of the record, and of each chunk, is chosen among its repeated
// and case-folded variants as the document decoder chooses it (FieldChoice),
// and a failure is kept where that decoder would have found it, so that the
// result says what decoding the whole body as a document would have said.
class ChunkListReader final : public json::Json::json_sax_t {
 public:
  // `listFirst`: the list is checked before the run id (the order of the
  // record's fields).
  ChunkListReader(std::string_view listKey, bool listFirst)
      : listKey_(listKey), listFirst_(listFirst), listChoice_(listKey) {}

  // After the whole value has been read.
  Status Failure() const {
    if (recordError_) return *recordError_;
    std::optional<ErrorT> list = listError_ ? listError_ : chunkError_;
    const std::optional<ErrorT>& first =
        listFirst_ ? (list ? list : runError_) : (runError_ ? runError_ : list);
    if (first) return *first;
    if (overCap_) {
      return ErrorT::Plain(
          fmt::format("json: field {} holds more than {} chunks", listKey_, kMaxDeleteChunkIds));
    }
    return platform::Ok();
  }
  std::uint64_t RunID() const { return runID_; }
  std::vector<cal::Chunk> TakeChunks() { return std::move(chunks_); }

  bool null() override { return Scalar(ValueType::null); }
  bool boolean(bool) override { return Scalar(ValueType::boolean); }
  bool number_integer(number_integer_t) override { return Scalar(ValueType::number_integer); }
  bool number_unsigned(number_unsigned_t value) override {
    if (skipDepth_ == 0 && at_ == At::kRunValue) {
      runID_ = value;
      at_ = At::kRecord;
      return true;
    }
    return Scalar(ValueType::number_unsigned);
  }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar(ValueType::number_float);
  }
  bool string(string_t& value) override {
    if (skipDepth_ == 0 && at_ == At::kChunkIDValue) {
      chunkID_ = std::move(value);
      at_ = At::kChunk;
      return true;
    }
    return Scalar(ValueType::string);
  }
  bool binary(binary_t&) override { return Scalar(ValueType::binary); }

  bool start_object(std::size_t) override {
    if (skipDepth_ > 0) return Skip(at_);
    switch (at_) {
      case At::kTop:
        at_ = At::kRecord;
        return true;
      case At::kList:
        at_ = At::kChunk;
        chunkChoice_.Reset();
        chunkID_.clear();
        chunkIDError_.reset();
        return true;
      default:
        return Container(ValueType::object);
    }
  }
  bool start_array(std::size_t) override {
    if (skipDepth_ > 0) return Skip(at_);
    if (at_ == At::kListValue) {
      at_ = At::kList;
      return true;
    }
    return Container(ValueType::array);
  }

  bool key(string_t& name) override {
    if (skipDepth_ > 0) return true;
    if (at_ == At::kRecord) {
      if (runChoice_.Takes(name)) {
        runID_ = 0;
        runError_.reset();
        at_ = At::kRunValue;
      } else if (listChoice_.Takes(name)) {
        ResetList();
        at_ = At::kListValue;
      } else {
        at_ = At::kRecordOther;
      }
    } else if (at_ == At::kChunk) {
      if (chunkChoice_.Takes(name)) {
        chunkID_.clear();
        chunkIDError_.reset();
        at_ = At::kChunkIDValue;
      } else {
        at_ = At::kChunkOther;
      }
    }
    return true;
  }

  bool end_object() override {
    if (skipDepth_ > 0) return Unskip();
    if (at_ == At::kChunk) {
      if (chunkIDError_) {
        ChunkFailed(*chunkIDError_);
      } else {
        AddChunk(std::move(chunkID_));
      }
      at_ = At::kList;
    } else {
      at_ = At::kDone;  // the record's own end
    }
    return true;
  }
  bool end_array() override {
    if (skipDepth_ > 0) return Unskip();
    at_ = At::kRecord;  // the end of the list
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Where the next event belongs.
  enum class At {
    kTop,           // the value of the body
    kRecord,        // in the record: a key or its end
    kRunValue,      // the value of the chosen run id
    kListValue,     // the value of the chosen list
    kRecordOther,   // the value of another key of the record
    kList,          // in the list: a chunk or its end
    kChunk,         // in a chunk: a key or its end
    kChunkIDValue,  // the value of the chosen chunk id
    kChunkOther,    // the value of another key of a chunk
    kDone,          // after the value
  };

  // The context a value of `at` returns to once read.
  static At Parent(At at) {
    switch (at) {
      case At::kRunValue:
      case At::kListValue:
      case At::kRecordOther:
        return At::kRecord;
      case At::kChunkIDValue:
      case At::kChunkOther:
        return At::kChunk;
      case At::kList:
        return At::kList;
      default:
        return At::kDone;
    }
  }

  // A scalar (or the first event of a container) where `at_` says: the
  // failure it makes there, if any.
  void Place(ValueType type) {
    const std::string_view name = json::TypeName(type);
    switch (at_) {
      case At::kTop:
        if (type != ValueType::null) recordError_ = json::RecordError(name);
        break;
      case At::kRunValue:
        if (type != ValueType::null) runError_ = json::TypeError("runid", "uint64", name);
        break;
      case At::kListValue:
        if (type != ValueType::null) listError_ = json::TypeError(listKey_, "[]Chunk", name);
        break;
      case At::kList:
        if (type == ValueType::null) {
          AddChunk({});  // a chunk without an id
        } else {
          ChunkFailed(json::RecordError(name));
        }
        break;
      case At::kChunkIDValue:
        if (type != ValueType::null) chunkIDError_ = json::TypeError("chunkid", "string", name);
        break;
      default:
        break;
    }
  }

  bool Scalar(ValueType type) {
    if (skipDepth_ > 0) return true;
    Place(type);
    at_ = Parent(at_);
    return true;
  }

  // A container where the record has none: its failure, then its contents
  // unread.
  bool Container(ValueType type) {
    Place(type);
    return Skip(Parent(at_));
  }

  bool Skip(At resume) {
    if (skipDepth_++ == 0) resume_ = resume;
    return true;
  }
  bool Unskip() {
    if (--skipDepth_ == 0) at_ = resume_;
    return true;
  }

  void ResetList() {
    std::vector<cal::Chunk>().swap(chunks_);
    listError_.reset();
    chunkError_.reset();
    listed_ = 0;
    overCap_ = false;
  }

  // The list's ids are kept while it can still succeed.
  void AddChunk(std::string id) {
    ++listed_;
    if (chunkError_ || overCap_) return;
    if (listed_ > kMaxDeleteChunkIds) {
      overCap_ = true;
      std::vector<cal::Chunk>().swap(chunks_);
      return;
    }
    chunks_.push_back(cal::Chunk{std::move(id)});
  }

  // The first failing chunk is the list's failure.
  void ChunkFailed(ErrorT err) {
    if (chunkError_) return;
    chunkError_ = std::move(err);
    std::vector<cal::Chunk>().swap(chunks_);
  }

  const std::string_view listKey_;
  const bool listFirst_;
  json::FieldChoice runChoice_{"runid"};
  json::FieldChoice listChoice_;
  json::FieldChoice chunkChoice_{"chunkid"};

  At at_ = At::kTop;
  std::size_t skipDepth_ = 0;  // levels of a value being read unkept
  At resume_ = At::kDone;      // where the skipped value returns to

  std::optional<ErrorT> recordError_;
  std::uint64_t runID_ = 0;
  std::optional<ErrorT> runError_;
  std::vector<cal::Chunk> chunks_;
  std::size_t listed_ = 0;
  bool overCap_ = false;
  std::optional<ErrorT> listError_;
  std::optional<ErrorT> chunkError_;
  std::string chunkID_;
  std::optional<ErrorT> chunkIDError_;
};

struct Decoded {
  std::uint64_t runID = 0;
  std::vector<cal::Chunk> chunks;
};

Result<Decoded> Decode(json::TextSource& text, std::string_view listKey, bool listFirst,
                       bool whole) {
  ChunkListReader reader(listKey, listFirst);
  if (Status s = json::ParseEvents(text, reader, whole); !s.ok()) return s.error();
  if (Status s = reader.Failure(); !s.ok()) return s.error();
  return Decoded{reader.RunID(), reader.TakeChunks()};
}

}  // namespace

Result<cal::DeleteChunk> DecodeDeleteChunk(json::TextSource& text) {
  auto decoded = Decode(text, "chunkids", /*listFirst=*/false, /*whole=*/false);
  if (!decoded.ok()) return decoded.error();
  return cal::DeleteChunk{decoded->runID, std::move(decoded->chunks)};
}

Result<cal::DeleteChunkObjectsInput> DecodeDeleteChunkObjectsInput(json::TextSource& text) {
  auto decoded = Decode(text, "Chunks", /*listFirst=*/true, /*whole=*/true);
  if (!decoded.ok()) return decoded.error();
  return cal::DeleteChunkObjectsInput{std::move(decoded->chunks), decoded->runID};
}

Result<cal::DeleteChunk> DecodeDeleteChunk(std::string_view text) {
  json::StringSource source(text);
  return DecodeDeleteChunk(source);
}

Result<cal::DeleteChunkObjectsInput> DecodeDeleteChunkObjectsInput(std::string_view text) {
  json::StringSource source(text);
  return DecodeDeleteChunkObjectsInput(source);
}

Result<std::size_t> BodyText::Read(char* dst, std::size_t size) {
  if (failure_) return *failure_;
  if (past_ == Past::kUnread) {
    if (read_ >= limit_) return std::size_t{0};
    size = std::min(size, limit_ - read_);
  }
  auto n = r_.ReadBody(dst, size);
  if (!n.ok()) {
    failure_ = n.error();
    return *failure_;
  }
  if (past_ == Past::kFails && *n > limit_ - read_) {
    failure_ = ErrorT::Plain("http: request body too large");
    return *failure_;
  }
  read_ += *n;
  return n;
}

Status BodyText::Finish() {
  char piece[16384];
  for (;;) {
    auto n = Read(piece, sizeof piece);
    if (!n.ok()) return n.error();
    if (*n == 0) return platform::Ok();
  }
}

}  // namespace tessaline::rest
