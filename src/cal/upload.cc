// Chunk upload: check size and checksum, seal when the tier encrypts, store
// as a new object, record object and chunk.

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "src/cal/cal.h"
#include "src/cal/provider_choice.h"
#include "src/cal/tasks.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/providers/task_context.h"
#include "src/security/crypt.h"
#include "src/security/digest.h"

namespace tessaline::cal {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;
using providers::TaskKey;

clog::LogFields Log(std::source_location where = std::source_location::current()) {
  return {clog::mod::kDcal, clog::op::kUpload, where};
}
clog::LogFields Log(const ErrorT& err,
                    std::source_location where = std::source_location::current()) {
  return {clog::mod::kDcal, clog::op::kUpload, err, where};
}

class UploadStartObjectTask
    : public detail::CloudTask<UploadStartObjectInput, UploadStartObjectOutput> {
 public:
  UploadStartObjectTask(Context ctx, int provider, UploadStartObjectInput* arg,
                        EncryptPolicyCache& keys, const db::SqlDB& database)
      : CloudTask(std::move(ctx), provider, arg), keys_(keys), db_(database) {}

  void Execute() override {
    UploadStartObjectOutput out;
    out.Err = Run(out);
    Send(std::move(out));
  }

 private:
  std::optional<ErrorT> Run(UploadStartObjectOutput& out);
  // Seals the chunk in place when the tier encrypts; the stored length and
  // the key id (0: not sealed).
  Result<std::pair<std::size_t, std::int64_t>> Seal(const db::UUID& objectID);

  // Records the stored object and its chunk; on failure settles whether the
  // rows are there after all and removes the object when they are not.
  std::optional<ErrorT> Record(UploadStartObjectOutput& out, const db::UUID& objectID,
                               const std::string& container, std::uint32_t accountID,
                               std::uint32_t tierID, std::size_t length, const std::string& hash,
                               std::int64_t keyID);
  // Removes the object this upload stored and will not record.
  void Unstore(const db::UUID& objectID, std::uint32_t accountID, const std::string& container);

  EncryptPolicyCache& keys_;
  const db::SqlDB& db_;
};

std::shared_ptr<UploadStartObjectTask> NewUploadStartObjectTask(Context ctx, int provider,
                                                                UploadStartObjectInput* arg,
                                                                EncryptPolicyCache& keys,
                                                                const db::SqlDB& database) {
  return std::make_shared<UploadStartObjectTask>(std::move(ctx), provider, arg, keys, database);
}

// How often, and how far apart, a failed recording is looked up again
// before its outcome counts as unknown: long enough to span a database
// restart.
constexpr int kSettleAttempts = 10;
constexpr std::chrono::milliseconds kSettlePause{500};
// The bound of removing an object that will not be recorded.
constexpr std::chrono::seconds kUnstoreTimeOut{10};

// The answer for an upload whose caller's deadline passed: the same as a
// store request that ran out of time.
ErrorT Expired(const Context& ctx) {
  return platform::New(codes::ErrCodeProviderConnectionFailed, "Error sending data to target",
                       ErrorT::Plain(std::string(platform::ContextErrText(ctx.Err()))));
}

Result<std::pair<std::size_t, std::int64_t>> UploadStartObjectTask::Seal(const db::UUID& objectID) {
  const std::size_t length = arg->Length;
  Result<bool> encrypt = providers::GetEncryptFromContext(ctx);
  if (!encrypt.ok()) return std::move(encrypt).error();
  if (!*encrypt) return std::pair<std::size_t, std::int64_t>{length, 0};
  Result<EncryptInfo> info = keys_.GetEncryptInfo(objectID);
  if (!info.ok()) return std::move(info).error();
  security::WipeOnExit wipeKey(info->key);
  platform::PooledBuffer& buf = *arg->BufPtr;
  Result<std::size_t> sealed =
      security::EncryptGCM(std::span(buf.data(), buf.capacity()), length, info->key);
  if (!sealed.ok()) return std::move(sealed).error();
  return std::pair<std::size_t, std::int64_t>{*sealed, info->encID};
}

std::optional<ErrorT> UploadStartObjectTask::Run(UploadStartObjectOutput& out) {
  Log().Debugf("UploadStartObjectTask.Execute()");
  const std::size_t length = arg->Length;
  if (length > kMaxChunkSize || arg->BufPtr == nullptr || length > arg->BufPtr->capacity()) {
    return platform::New(
        codes::ErrInputError, "Chunk Size is bigger than the size supported by server",
        ErrorT::Plain(fmt::format("MaxChunkSize {} byteCnt {}", kMaxChunkSize, length)));
  }
  const std::string hash = arg->BodyMD5.empty()
                               ? security::Md5Base64(std::span(arg->BufPtr->data(), length))
                               : arg->BodyMD5;
  if (hash != arg->CheckSum) {
    ErrorT err =
        platform::New(codes::ErrInputError, "Chunk checksum mismatch at server upload",
                      ErrorT::Plain(fmt::format("CheckSum {} HashStr {} ", arg->CheckSum, hash)));
    Log().Errorf("Chunk checksum mismatch at server upload {} t.arg.CheckSum {} \n hashstr {} \n",
                 err.Error(), arg->CheckSum, hash);
    return err;
  }

  const db::UUID objectID = db::UUID::Random();
  Result<std::pair<std::size_t, std::int64_t>> sealed = Seal(objectID);
  // The layer always sets these three; a missing one reads as empty or 0.
  Result<std::string> resrc = providers::GetCloudStorageResrcFromContext(ctx);
  Result<std::uint32_t> account = providers::GetUInt32FromContext(ctx, TaskKey::kCloudAccountID);
  Result<std::uint32_t> tier = providers::GetUInt32FromContext(ctx, TaskKey::kTierID);
  const std::string container = resrc.ok() ? *resrc : std::string();
  const std::uint32_t accountID = account.ok() ? *account : 0;
  const std::uint32_t tierID = tier.ok() ? *tier : 0;

  Status stored = sealed.ok() ? Status() : Status(sealed.error());
  // Nothing is stored for a caller that has given up.
  if (stored.ok() && ctx.Done()) return Expired(ctx);
  bool sent = false;
  if (stored.ok()) {
    auto provider = detail::ProviderFromContext(ctx, this->provider, "UploadStartObjectTask",
                                                clog::op::kUpload);
    sent = provider.ok();
    stored = provider.ok() ? (*provider)->PutObject(
                                 ctx, accountID, container, objectID.String(),
                                 std::span<const std::uint8_t>(arg->BufPtr->data(), sealed->first),
                                 sealed->second == 0 ? std::string_view(hash) : std::string_view())
                           : Status(provider.error());
  }
  if (!stored.ok()) {
    const ErrorT& cause = stored.error();
    Log().Errorf("{} Error sending data to target {} \n", "UploadStartObjectTask", cause.Error());
    // A PUT that failed on its way (a deadline, a lost answer) may still
    // have stored the object; removing a key that is not there is harmless.
    if (sent && !cause.Is(codes::ErrInvalidCloudStorageResrcName)) {
      Unstore(objectID, accountID, container);
    }
    if (cause.Is(codes::ErrInvalidCloudStorageResrcName)) {
      return platform::New(
          codes::ErrInvalidCloudStorageResrcName,
          "Error sending data to target because target cloudStorage Resrc could not be found ",
          cause);
    }
    return platform::New(codes::ErrCodeProviderConnectionFailed, "Error sending data to target",
                         cause);
  }

  // A chunk recorded after its caller gave up would hold a use count that
  // nobody ever releases.
  if (ctx.Done()) {
    Unstore(objectID, accountID, container);
    return Expired(ctx);
  }
  return Record(out, objectID, container, accountID, tierID, length, hash, sealed->second);
}

std::optional<ErrorT> UploadStartObjectTask::Record(UploadStartObjectOutput& out,
                                                    const db::UUID& objectID,
                                                    const std::string& container,
                                                    std::uint32_t accountID, std::uint32_t tierID,
                                                    std::size_t length, const std::string& hash,
                                                    std::int64_t keyID) {
  const db::UUID chunkID = db::UUID::Random();
  Status recorded = db_.AddtoObjectandChunkJournal(chunkID, objectID, tierID, accountID, container,
                                                   static_cast<std::int64_t>(length), hash, keyID);
  Log().Debugf("{} Chunk uploaded of size {} with hash {} and chunk id {} \n",
               "UploadStartObjectTask", length, hash, chunkID.String());
  if (recorded.ok()) {
    out.chunk.ChunkID = chunkID.String();
    return std::nullopt;
  }
  // A commit whose answer was lost may have happened: the rows decide.
  Log(recorded.error())
      .Errorf("Recording chunk {} of object {} failed, settling its outcome", chunkID.String(),
              objectID.String());
  Result<bool> there = ErrorT::Plain("not looked up");
  for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kSettlePause);
    there = db_.ChunkRecorded(chunkID);
    if (there.ok()) break;
  }
  if (there.ok() && *there) {
    Log().Warnf("Chunk {} of object {} was recorded although its commit reported a failure",
                chunkID.String(), objectID.String());
    out.chunk.ChunkID = chunkID.String();
    return std::nullopt;
  }
  if (there.ok()) {
    Unstore(objectID, accountID, container);
  } else {
    // Removing the object could take the data of a committed chunk: it stays
    // (the orphan scan finds it if the chunk was not recorded).
    Log(there.error())
        .Errorf("Whether chunk {} of object {} was recorded is unknown; the object is kept",
                chunkID.String(), objectID.String());
  }
  return platform::New(codes::ErrDBUpdateFailed, "Error updating DB with chunk details",
                       recorded.error());
}

void UploadStartObjectTask::Unstore(const db::UUID& objectID, std::uint32_t accountID,
                                    const std::string& container) {
  const providers::CloudProvider* store =
      ctx.ValueAs<providers::CloudProvider>(providers::TaskKey::kCloudObject);
  // The account's type decides how its objects are removed. It is read
  // only here, on this rare path, so that an upload does not read it.
  Result<db::DbCloudAccount> account = db_.FindByIDInCloudAccountJournal(accountID);
  // Its own time limit: the request's deadline may be what ended the upload.
  Status removed =
      account.ok()
          ? providers::DeleteFromCloud(Context().WithTimeout(kUnstoreTimeOut), store, accountID,
                                       container, *account, objectID)
          : Status(platform::New(codes::ErrDBAccessFailed,
                                 "Error while fetching cloud account details", account.error()));
  if (removed.ok()) {
    Log().Infof("Object {} stored by an upload that was not recorded has been removed",
                objectID.String());
  } else {
    Log(removed.error())
        .Errorf("Object {} stored by an upload that was not recorded could not be removed",
                objectID.String());
  }
}

}  // namespace

UploadStartObjectOutput CAL::ProcessUploadStartObject(const Context& ctx,
                                                      UploadStartObjectInput& in, TierIDT tierID,
                                                      RunIDT runID) {
  Log().Debugf("CAL:ProcessUploadStartObject");
  UploadStartObjectOutput out;
  std::optional<TierInfo> tier = GetTierInfoById(tierID);
  if (!tier) {
    out.Err =
        platform::New(codes::ErrInputError, fmt::format("tierid: {} seem to be invalid", tierID));
    Log().Errorf("tierid: {} seem to be invalid", tierID);
    return out;
  }
  std::optional<providers::CloudProvider> provider = GetCloudObjectByID(tier->CloudAccId);
  Result<int> code = StoreProviderCode(provider, tier->CloudAccId);
  if (!code.ok()) {
    out.Err = std::move(code).error();
    return out;
  }
  Context task = ctx;
  if (provider) task = task.WithValue(TaskKey::kCloudObject, std::move(*provider));
  task = task.WithValue(TaskKey::kCloudStorageResrc, tier->CloudStorageResrcName)
             .WithValue(TaskKey::kTierID, std::uint32_t{tierID})
             .WithValue(TaskKey::kCloudAccountID, std::uint32_t{tier->CloudAccId})
             .WithValue(TaskKey::kEncrypt, tier->Encryption != 0)
             .WithValue(TaskKey::kRunID, std::uint64_t{runID});

  auto t = NewUploadStartObjectTask(std::move(task), *code, &in, *keys_, *db_);
  // Describing the task costs more than the line's other work; only when
  // debug lines are written.
  if (clog::Enabled(clog::Level::kDebug)) Log().Debugf("{}", t->Describe());
  return detail::SubmitAndWait<UploadStartObjectOutput>(*CloudBrokers, std::move(t));
}

}  // namespace tessaline::cal
