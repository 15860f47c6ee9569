// Chunk download: find the chunk's object, fetch it into a pool buffer,
// check it against the checksum stored with it, open it when it was sealed.

#include <fmt/format.h>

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

// The default argument is evaluated at each call site, so the log entry carries the position of
// the caller and not of this helper.
clog::LogFields Log(std::source_location where = std::source_location::current()) {
  return {clog::mod::kDcal, clog::op::kDownload, where};
}

// A failed fetch (or key lookup) as the caller sees it.
ErrorT FetchFailure(const ErrorT& cause) {
  // Only a missing container keeps its own code. Every other cause, a failed key lookup from Open
  // included, becomes ErrCodeProviderConnectionFailed, with the original error passed along as the
  // cause.
  if (cause.Is(codes::ErrInvalidCloudStorageResrcName)) {
    return platform::New(
        codes::ErrInvalidCloudStorageResrcName,
        "Error downloading data from target because target cloudStorage Resrc could not be found ",
        cause);
  }
  return platform::New(codes::ErrCodeProviderConnectionFailed, "Error downloading data from target",
                       cause);
}

class DownloadObjectTask
    : public detail::CloudTask<const DownloadObjectInput, DownloadObjectOutput> {
 public:
  // `row` is the chunk's journal row as the request read it just before;
  // the task uses only what is fixed once the chunk is written (object,
  // target, bucket, key id, size), so it does not read the row again.
  DownloadObjectTask(Context ctx, int provider, const DownloadObjectInput* arg,
                     EncryptPolicyCache& keys, db::ChunkObject row)
      : CloudTask(std::move(ctx), provider, arg), keys_(keys), row_(std::move(row)) {}

  // Both outcomes end in exactly one Send, because the waiting caller expects a single result. An
  // error from Run is moved into the Err of an otherwise empty output.
  void Execute() override {
    Log().Debugf("DownloadObjectTask.Execute()");
    Result<DownloadObjectOutput> out = Run();
    if (!out.ok()) {
      DownloadObjectOutput failed;
      failed.Err = std::move(out).error();
      Send(std::move(failed));
      return;
    }
    Send(std::move(*out));
  }

 private:
  Result<DownloadObjectOutput> Run();
  Result<DownloadObjectOutput> Open(platform::PooledBuffer sealed, std::int64_t keyID);

  EncryptPolicyCache& keys_;
  const db::ChunkObject row_;
};

std::shared_ptr<DownloadObjectTask> NewDownloadObjectTask(Context ctx, int provider,
                                                          const DownloadObjectInput* arg,
                                                          EncryptPolicyCache& keys,
                                                          db::ChunkObject row) {
  return std::make_shared<DownloadObjectTask>(std::move(ctx), provider, arg, keys, std::move(row));
}

Result<DownloadObjectOutput> DownloadObjectTask::Run() {
  const std::string& chunkID = arg->chunk.ChunkID;
  Log().Debugf("{} Queried from DB: {} {} {} {}\n", "DownloadObjectTask", row_.ObjectID.String(),
               row_.Target, row_.Bucket, row_.KeyID);

  auto provider =
      detail::ProviderFromContext(ctx, this->provider, "DownloadObjectTask", clog::op::kDownload);
  if (!provider.ok()) return FetchFailure(provider.error());
  Log().Debugf("{} ChunkID: {}\n", "DownloadObjectTask", chunkID);
  // A plain chunk is answered with the SHA-256 of the stored bytes, taken
  // as they arrive; a sealed one with that of its plaintext.
  const providers::BodyDigests digests =
      row_.KeyID != 0 ? providers::BodyDigests::kMd5 : providers::BodyDigests::kMd5AndSha256;
  Result<DownloadObjectOutput> fetched = (*provider)->GetObject(
      ctx, row_.Target, row_.Bucket, row_.Size, row_.ObjectID.String(), chunkID, digests);
  if (!fetched.ok()) return FetchFailure(fetched.error());

  // The stored checksum is that of the stored bytes, so damage shows here,
  // before any decryption.
  // The provider took the MD5 while the bytes arrived; it is computed here
  // only when it did not.
  platform::PooledBuffer buf = std::move(fetched->BufPtr);
  const std::string computed =
      fetched->BodyMD5.empty() ? security::Md5Base64(buf.span()) : std::move(fetched->BodyMD5);
  if (computed != fetched->Checksum) {
    std::string message = fmt::format(
        "Error checksum mismatches for chunk id {} with result checksum {} and buffer checksum {} "
        "with count {}\n",
        chunkID, fetched->Checksum, computed, buf.size());
    clog::LogFields(clog::mod::kData, clog::op::kCloudProviderOperation).Errorf("{}", message);
    return platform::New(codes::ErrObjectCorrupted, std::move(message));
  }
  if (row_.KeyID != 0) return Open(std::move(buf), row_.KeyID);

  DownloadObjectOutput out;
  out.Checksum = fetched->BodySHA256.empty() ? security::Sha256Hex(buf.span())
                                             : std::move(fetched->BodySHA256);
  out.BufPtr = std::move(buf);
  out.Data = out.BufPtr.span();
  return out;
}

// Opens a sealed object in place and answers from the same buffer: the
// plaintext occupies its start, so no second buffer is taken and nothing is
// copied.
Result<DownloadObjectOutput> DownloadObjectTask::Open(platform::PooledBuffer sealed,
                                                      std::int64_t keyID) {
  Result<std::string> key = keys_.GetEncryptKey(keyID);
  if (!key.ok()) return FetchFailure(key.error());
  security::WipeOnExit wipeKey(*key);
  Result<std::span<std::uint8_t>> plain = security::DecryptGCM(sealed.span(), *key);
  if (plain.ok()) {
    keys_.KeyOpened(keyID, *key);
  } else {
    keys_.KeyFailed(keyID);
    return platform::New(
        codes::ErrObjectCorrupted,
        fmt::format("Error while decoding the data with chunk id: {}", arg->chunk.ChunkID),
        plain.error());
  }
  // An empty plaintext is refused as an empty read always was.
  const std::size_t n = plain->size();
  if (n == 0 || !sealed.resize(n)) {
    return platform::New(codes::ErrCodeProviderConnectionFailed,
                         "Error reading the data from object store", ErrorT::Plain("EOF"));
  }
  DownloadObjectOutput out;
  out.Checksum = security::Sha256Hex(sealed.span());
  out.BufPtr = std::move(sealed);
  out.Data = out.BufPtr.span();
  return out;
}

}  // namespace

// The store's provider object was built from the account's type, so its kind
// is the account's provider code and the account need not be read for it on
// every upload and download. Only an account without one in the store (its
// store could not be built) is read, and fails as a chunk request always
// failed then.
Result<int> CAL::StoreProviderCode(const std::optional<providers::CloudProvider>& provider,
                                   CloudAccountIDT target) const {
  if (provider) return static_cast<int>(provider->Kind());
  auto account = db_->FindByIDInCloudAccountJournal(target);
  if (!account.ok()) {
    Log().Errorf("Error while fetching cloud account details {}", account.error().Error());
    return platform::New(codes::ErrDBAccessFailed, "Error while fetching cloud account details",
                         account.error());
  }
  return ProviderCode(account->Type);
}

DownloadObjectOutput CAL::ProcessDownloadObject(const Context& ctx, const DownloadObjectInput& in) {
  Log().Debugf("{} Chunk {}", "CAL:ProcessDownloadObject", in.chunk.ChunkID);
  DownloadObjectOutput out;
  Result<db::UUID> id = db::UUID::Parse(in.chunk.ChunkID);
  if (!id.ok()) {
    out.Err = platform::New(codes::ErrInputError, "Error decoding chunkid", id.error());
    return out;
  }
  Result<db::ChunkObject> row = db_->RetrieveObjectfromChunk(*id);
  if (!row.ok()) {
    out.Err =
        platform::New(codes::ErrDBAccessFailed, "Error obtaining target details", row.error());
    return out;
  }
  Context task = ctx;
  std::optional<providers::CloudProvider> provider = GetCloudObjectByID(row->Target);
  Result<int> code = StoreProviderCode(provider, row->Target);
  if (!code.ok()) {
    out.Err = std::move(code).error();
    return out;
  }
  if (provider) task = task.WithValue(providers::TaskKey::kCloudObject, std::move(*provider));
  auto t = NewDownloadObjectTask(std::move(task), *code, &in, *keys_, std::move(*row));
  return detail::SubmitAndWait<DownloadObjectOutput>(*DownloadBrokers, std::move(t));
}

}  // namespace tessaline::cal
