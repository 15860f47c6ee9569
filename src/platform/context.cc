#include "src/platform/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessaline::platform {

namespace detail {

struct ValueNode {
  ContextKey key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};

// One cancel scope. A scope knows its parent (to leave its list of children
// when it dies) and its children (to cancel them with itself).
struct CancelState {
  using Clock = Context::Clock;

  explicit CancelState(std::optional<Clock::time_point> d) : deadline(d) {}
  ~CancelState();

  // Marks the scope done for `why`, wakes its waiters, cancels its children
  // and runs its callbacks. Only the first call has any effect.
  void CancelWith(ContextErr why);

  ContextErr Err() const {
    auto e = static_cast<ContextErr>(err.load(std::memory_order_acquire));
    if (e != ContextErr::kNone) return e;
    if (deadline && Clock::now() >= *deadline) return ContextErr::kDeadlineExceeded;
    return ContextErr::kNone;
  }

  const std::optional<Clock::time_point> deadline;  // already the earlier of own and parent's

  std::shared_ptr<CancelState> parent;  // set once, before the scope is shared
  std::uint64_t idInParent = 0;

  std::atomic<int> err{0};  // a ContextErr; written under mu
  std::mutex mu;
  std::condition_variable cv;  // waiters of WaitUntil
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::weak_ptr<CancelState>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback being run by CancelWith, so that a deregistration on another
  // thread can wait for it to return.
  std::uint64_t runningCallback = 0;
  std::thread::id runningThread;
  bool timerArmed = false;
  std::uint64_t timerTicket = 0;  // the deadline timer's entry, 0 before it is armed
};

namespace {

// Set once the deadline timer has been destroyed at exit.
std::atomic<bool> timerGone{false};

// Runs the deadlines of scopes that have callbacks: a scope without callbacks
// needs no timer, since Err() and the waits look at the clock themselves. A
// scope that dies before its deadline takes its entry out, so the timer holds
// only the deadlines of live scopes (a request made with a 180 s time-out
// that ends in 3 ms does not leave its scope's memory behind for 180 s).
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  // Arms a deadline; the ticket takes it out again (Disarm).
  std::uint64_t Arm(Context::Clock::time_point when, std::weak_ptr<CancelState> state) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    const Key key{when, ++lastTicket_};
    queue_.emplace(key, std::move(state));
    // The thread is woken only for a deadline before the one it sleeps
    // towards. Deadlines of one length arrive in order, so under steady
    // traffic it wakes about once per length instead of once per request.
    if (when < sleepingUntil_) cv_.notify_one();
    return key.second;
  }

  // Drops a deadline that has not run yet; nothing when it has. The thread
  // is left asleep: waking at a time with nothing due costs one turn.
  void Disarm(Context::Clock::time_point when, std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    queue_.erase(Key{when, ticket});
  }

  std::size_t Armed() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  ~DeadlineTimer() {
    timerGone = true;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  DeadlineTimer() = default;

  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        sleepingUntil_ = Context::Clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the wait lets go of the lock, and a Disarm meanwhile frees the
      // entry that the wait would otherwise keep reading its deadline from.
      const Context::Clock::time_point due = first->first.first;
      if (Context::Clock::now() < due) {
        sleepingUntil_ = due;
        cv_.wait_until(lock, due);
        continue;
      }
      std::weak_ptr<CancelState> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->CancelWith(ContextErr::kDeadlineExceeded);
      lock.lock();
    }
  }

  // By deadline, then by ticket: each entry has a key of its own.
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<CancelState>> queue_;
  std::uint64_t lastTicket_ = 0;
  // What the thread sleeps towards: the earliest deadline when it last
  // looked, or max() while it waits for the first one.
  Context::Clock::time_point sleepingUntil_ = Context::Clock::time_point::max();
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::size_t ArmedDeadlines() { return DeadlineTimer::Get().Armed(); }

CancelState::~CancelState() {
  if (timerTicket != 0 && !timerGone) DeadlineTimer::Get().Disarm(*deadline, timerTicket);
  if (parent) {
    std::lock_guard lock(parent->mu);
    parent->children.erase(idInParent);
  }
}

void CancelState::CancelWith(ContextErr why) {
  std::vector<std::shared_ptr<CancelState>> kids;
  {
    std::lock_guard lock(mu);
    if (err.load(std::memory_order_relaxed) != 0) return;
    // A deadline that has passed wins over a later cancel, so that Err() never
    // changes its answer once it has given one.
    if (deadline && Clock::now() >= *deadline) why = ContextErr::kDeadlineExceeded;
    err.store(static_cast<int>(why), std::memory_order_release);
    for (auto& [id, weak] : children) {
      if (auto kid = weak.lock()) kids.push_back(std::move(kid));
    }
    children.clear();
  }
  cv.notify_all();
  for (auto& kid : kids) kid->CancelWith(why);
  // A child may die here, and its destructor takes our lock.
  kids.clear();
  // One callback at a time, each outside the lock; a callback deregistered
  // meanwhile is skipped. No new callback is added once err is set.
  std::unique_lock lock(mu);
  while (!callbacks.empty()) {
    auto first = callbacks.begin();
    std::function<void()> callback = std::move(first->second);
    runningCallback = first->first;
    runningThread = std::this_thread::get_id();
    callbacks.erase(first);
    lock.unlock();
    callback();
    callback = nullptr;
    lock.lock();
    runningCallback = 0;
    cv.notify_all();
  }
}

}  // namespace detail

std::string_view ContextErrText(ContextErr err) {
  switch (err) {
    case ContextErr::kNone:
      return "";
    case ContextErr::kCanceled:
      return "context canceled";
    case ContextErr::kDeadlineExceeded:
      return "context deadline exceeded";
  }
  return "";
}

CancelCallback::CancelCallback(CancelCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelCallback& CancelCallback::operator=(CancelCallback&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelCallback::Reset() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    if (state_->callbacks.erase(id_) == 0 && state_->runningCallback == id_ &&
        state_->runningThread != std::this_thread::get_id()) {
      state_->cv.wait(lock, [&] { return state_->runningCallback != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::NewScope(std::optional<Clock::time_point> deadline) const {
  if (cancel_ && cancel_->deadline && (!deadline || *cancel_->deadline < *deadline)) {
    deadline = cancel_->deadline;
  }
  auto scope = std::make_shared<detail::CancelState>(deadline);
  if (cancel_) {
    scope->parent = cancel_;
    std::lock_guard lock(cancel_->mu);
    auto parentErr = static_cast<ContextErr>(cancel_->err.load(std::memory_order_relaxed));
    if (parentErr != ContextErr::kNone) {
      scope->err.store(static_cast<int>(parentErr), std::memory_order_relaxed);
    } else {
      scope->idInParent = cancel_->nextId++;
      cancel_->children.emplace(scope->idInParent, scope);
    }
  }
  return Context(std::move(scope), values_);
}

Context Context::WithCancel() const { return NewScope(std::nullopt); }

Context Context::WithDeadline(Clock::time_point deadline) const { return NewScope(deadline); }

Context Context::WithTimeout(Clock::duration timeout) const {
  return NewScope(Clock::now() + timeout);
}

Context Context::WithValue(ContextKey key, std::any value) const {
  auto node =
      std::make_shared<const detail::ValueNode>(detail::ValueNode{key, std::move(value), values_});
  return Context(cancel_, std::move(node));
}

void Context::Cancel() const {
  if (cancel_) cancel_->CancelWith(ContextErr::kCanceled);
}

ContextErr Context::Err() const { return cancel_ ? cancel_->Err() : ContextErr::kNone; }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return cancel_ ? cancel_->deadline : std::nullopt;
}

const std::any* Context::Value(ContextKey key) const {
  for (const detail::ValueNode* node = values_.get(); node != nullptr; node = node->next.get()) {
    if (node->key == key) return &node->value;
  }
  return nullptr;
}

ContextErr Context::WaitUntil(Clock::time_point until) const {
  if (!cancel_) {
    std::this_thread::sleep_until(until);
    return ContextErr::kNone;
  }
  detail::CancelState& s = *cancel_;
  Clock::time_point end = s.deadline && *s.deadline < until ? *s.deadline : until;
  std::unique_lock lock(s.mu);
  s.cv.wait_until(lock, end, [&] { return s.err.load(std::memory_order_relaxed) != 0; });
  return s.Err();
}

ContextErr Context::WaitFor(Clock::duration duration) const {
  return WaitUntil(Clock::now() + duration);
}

CancelCallback Context::OnCancel(std::function<void()> callback) const {
  if (!cancel_) return CancelCallback();
  detail::CancelState& s = *cancel_;
  std::uint64_t id = 0;
  bool arm = false;
  {
    std::lock_guard lock(s.mu);
    if (s.Err() == ContextErr::kNone) {
      id = s.nextId++;
      s.callbacks.emplace(id, std::move(callback));
      arm = s.deadline && !std::exchange(s.timerArmed, true);
    }
  }
  if (id == 0) {
    callback();
    return CancelCallback();
  }
  if (arm) {
    const std::uint64_t ticket = detail::DeadlineTimer::Get().Arm(*s.deadline, cancel_);
    std::lock_guard lock(s.mu);
    s.timerTicket = ticket;
  }
  return CancelCallback(cancel_, id);
}

}  // namespace tessaline::platform
