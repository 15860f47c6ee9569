// Chunk deletion: by use count (one transaction, the sweep removes what
// reaches 0), at once, and the removal of one object from its container and
// the journals.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <thread>

#include "src/cal/cal.h"
#include "src/cal/tasks.h"
#include "src/db/sql.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::cal {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;

clog::LogFields Log(std::source_location where = std::source_location::current()) {
  return {clog::mod::kDcal, clog::op::kDelete, where};
}

class DeleteChunkObjectsTask
    : public detail::CloudTask<const DeleteChunkObjectsInput, DeleteChunkObjectsOutput> {
 public:
  DeleteChunkObjectsTask(Context ctx, int provider, const DeleteChunkObjectsInput* arg,
                         const db::SqlDB& database)
      : CloudTask(std::move(ctx), provider, arg), db_(database) {}

  void Execute() override {
    Log().Debugf("DeleteChunkObjectsTask.Execute()");
    Log().Debugf("{} Provider: AmazonS3\n", "DeleteChunkObjectsTask");
    DeleteChunkObjectsOutput out;
    // The run id is not used: the counts drop whoever asks.
    if (Status s = db_.DeletefromChunkJournal(arg->Chunks); !s.ok()) {
      out.Err = platform::New(codes::ErrDBUpdateFailed, "Error deleting in DB", s.error());
    }
    Send(std::move(out));
  }

 private:
  const db::SqlDB& db_;
};

std::shared_ptr<DeleteChunkObjectsTask> NewDeleteChunkObjectsTask(
    Context ctx, int provider, const DeleteChunkObjectsInput* arg, const db::SqlDB& database) {
  return std::make_shared<DeleteChunkObjectsTask>(std::move(ctx), provider, arg, database);
}

ErrorT LogRowDeleteFailed(const db::UUID& chunkID, const db::UUID& objectID, const ErrorT& err) {
  clog::LogFields(clog::mod::kData, clog::op::kDelete, err)
      .Warnf("Deleting an entry from chunk({}) and object({}) journal failed, Err: {}\n",
             chunkID.String(), objectID.String(), err.Error());
  return err;
}

}  // namespace

DeleteChunkObjectsOutput CAL::ProcessDeleteChunkObjects(const Context& ctx,
                                                        const DeleteChunkObjectsInput& in) {
  Log().Debugf("CAL:ProcessDeleteChunkObjects");
  auto task =
      NewDeleteChunkObjectsTask(ctx, static_cast<int>(providers::ProviderKind::kS3), &in, *db_);
  return detail::SubmitAndWait<DeleteChunkObjectsOutput>(*CloudBrokers, std::move(task));
}

DeleteChunkObjectsOutput CAL::ProcessDeleteChunkObjectsImmediate(
    const DeleteChunkObjectsInput& in) {
  Log().Debugf("CAL:ProcessDeleteChunkObjectsNow");
  DeleteChunkObjectsOutput out;
  std::vector<std::string> failed;
  for (const Chunk& chunk : in.Chunks) {
    Result<std::string> objectID = ErrorT::Plain("no lookup made");
    for (int attempt = 0; attempt < options_.objectLookupAttempts; ++attempt) {
      objectID = db_->GetObjectIdForChunkId(chunk.ChunkID);
      if (objectID.ok()) break;
      std::this_thread::sleep_for(options_.objectLookupPause);
    }
    if (!objectID.ok()) {
      out.Err =
          platform::New(codes::ErrUnmarshallingFailed, "Error getting chunk id", objectID.error());
      failed.push_back(chunk.ChunkID);
      continue;
    }
    if (Status s = DeleteFromCloudAndDb(*objectID, chunk.ChunkID); !s.ok()) {
      clog::LogFields(clog::mod::kData, clog::op::kDelete, s.error())
          .Warnf("Cannot delete object and chunk id({}) , Err: {}\n", chunk.ChunkID,
                 s.error().Error());
      failed.push_back(chunk.ChunkID);
    }
  }
  if (!failed.empty()) {
    clog::LogFields(clog::mod::kData, clog::op::kDelete)
        .Errorf("Failed to delete chunks {}", fmt::format("[{}]", fmt::join(failed, " ")));
    out.Err = platform::New(
        codes::ErrDBDeleteFailed, "",
        ErrorT::Plain(fmt::format("failed to delete chunk(s) [{}]", fmt::join(failed, " "))));
  }
  return out;
}

Status CAL::DeleteFromCloudAndDb(std::string_view objectText, std::string_view chunkText) {
  Result<bool> removed = RemoveObject(objectText, chunkText, RowRule::kAny);
  if (!removed.ok()) return removed.error();
  return platform::Ok();
}

Result<bool> CAL::DeleteUnusedFromCloudAndDb(std::string_view objectText,
                                             std::string_view chunkText) {
  return RemoveObject(objectText, chunkText, RowRule::kOnlyUnused);
}

// The rows go before the object: while a row names the object, the object
// must exist. The other order lost data whenever the row delete failed
// after the object was gone (a file row still naming the chunk, a deadlock,
// a lost connection).
Result<bool> CAL::RemoveObject(std::string_view objectText, std::string_view chunkText,
                               RowRule rule) {
  // A text that is not a UUID stands for the all-zero id, which no object has.
  const db::UUID objectID = db::UUID::ParseOrNil(objectText);
  const db::UUID chunkID = db::UUID::ParseOrNil(chunkText);
  Result<db::ObjectLocation> where = db_->GetObjectfromJournal(objectID);
  if (rule == RowRule::kOnlyUnused && !where.ok() && db::IsNoRows(where.error())) {
    // Another instance's sweep (or a deletion) removed the rows since this
    // sweep read them, and removes the object itself.
    clog::LogFields(clog::mod::kData, clog::op::kDelete)
        .Debugf("Object({}) of chunk({}) was removed by another sweep or a deletion; passed over",
                objectID.String(), chunkID.String());
    return false;
  }
  if (!where.ok()) {
    clog::LogFields(clog::mod::kData, clog::op::kRead, where.error())
        .Warnf("Getting object details({}) for the chunk({}) from object journal failed, Err: {}",
               objectID.String(), chunkID.String(), where.error().Error());
    return where.error();
  }
  clog::LogFields(clog::mod::kData, clog::op::kRead)
      .Debugf("Deleting object({}) from target id is {}, bucket {}", objectID.String(),
              where->Target, where->Bucket);
  Result<db::DbCloudAccount> account = db_->FindByIDInCloudAccountJournal(where->Target);
  if (!account.ok()) {
    clog::LogFields(clog::mod::kData, clog::op::kDelete, account.error())
        .Warnf("Error while fetching cloud account details {}", account.error().Error());
    return account.error();
  }
  std::optional<providers::CloudProvider> provider = GetCloudObjectByID(where->Target);
  const providers::CloudProvider* store = provider ? &*provider : nullptr;
  // Rows whose object cannot be deleted now stay, so that a later attempt
  // still finds the object.
  if (Status can = providers::CanDeleteFromCloud(store, where->Target, *account); !can.ok()) {
    clog::LogFields(clog::mod::kData, clog::op::kDelete, can.error())
        .Warnf("Keeping object({}) and chunk({}): its store cannot be asked, Err: {}",
               objectID.String(), chunkID.String(), can.error().Error());
    return can.error();
  }

  if (rule == RowRule::kOnlyUnused) {
    Result<bool> removed = db_->DeleteUnusedObjectandChunkJournal(chunkID, objectID);
    if (!removed.ok()) return LogRowDeleteFailed(chunkID, objectID, removed.error());
    if (!*removed) {
      clog::LogFields(clog::mod::kData, clog::op::kDelete)
          .Infof("Object({}) of chunk({}) is in use again or gone; kept", objectID.String(),
                 chunkID.String());
      return false;
    }
  } else if (Status removed = db_->DeletefromObjectandChunkJournal(chunkID, objectID);
             !removed.ok()) {
    return LogRowDeleteFailed(chunkID, objectID, removed.error());
  }
  // A failed cloud deletion has been logged; the object stays in its
  // container, unreferenced, for the orphan scan.
  (void)providers::DeleteFromCloud(Context(), store, where->Target, where->Bucket, *account,
                                   objectID);
  return true;
}

}  // namespace tessaline::cal
