/*
 * Implements the Sluice Proxy. Send stamps each message with a message ID when it has none and a
 * fresh Sluice message number, then hands it to the client. A message naming a content path goes
 * as a file upload, any other as a plain message, and the result sets connectivity. ResendKept
 * wakes one background task, started on first use, that asks the client to resend kept uploads;
 * calls during a pass fold into one more pass. Stop cancels the proxy's context, ending sends and
 * resends in progress, and waits for the task.
 */
#include "sluice/proxy.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "sched/task.h"
#include "vellum/headers.h"

namespace orvix::sluice {
namespace {

// Lets a Client serve as a SluiceClient by forwarding each call unchanged.
class ClientAdapter final : public SluiceClient {
 public:
  explicit ClientAdapter(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  bool IsConnected() const override { return c_->IsConnected(); }
  void SetConnected(bool on) override { c_->SetConnected(on); }
  base::Status SendMessage(const base::Context& ctx, const vellum::VellumMessage& msg) override {
    return c_->SendMessage(ctx, msg);
  }
  base::Status SendFile(const base::Context& ctx, const vellum::VellumMessage& msg) override {
    return c_->SendFile(ctx, msg);
  }
  base::Status ResendKept(const base::Context& ctx) override { return c_->ResendKept(ctx); }

 private:
  std::shared_ptr<Client> c_;
};

class SluiceProxy final : public Proxy {
 public:
  SluiceProxy(const base::Context& ctx, std::shared_ptr<SluiceClient> client, base::Clock& clock)
      : client_(std::move(client)), numbers_(clock) {
    // Derived from ctx, so either the parent's cancellation or cancel_ ends the proxy's context.
    auto [c, cancel] = base::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
  }

  bool HasConnectivity() const override { return client_->IsConnected(); }

  base::Status Send(const base::Context& caller, vellum::VellumMessage msg) override {
    // A caller's message ID is kept; a random one is made only when absent, and failing to make it
    // fails the send.
    if (!msg.Headers.Get(vellum::kMessageID)) {
      auto id = base::NewRandomUUID();
      if (!id) return id.error();
      msg.Headers.AppendValue(vellum::kMessageID, base::UUIDString(*id));
    }
    // Any caller value is removed so the header holds exactly one value, the generated number.
    if (auto old = msg.Headers.Get(vellum::kSluiceMessageID)) {
      log::Logger()->Warn(base::Sprintf(
          "Header %q (value: %v) shall not be set by the caller. Its value will be overwritten.",
          vellum::kSluiceMessageID, base::ToText((*old)->GetHeaderValues())));
      msg.Headers.Delete((*old)->GetHeaderName());
    }
    msg.Headers.AppendValue(vellum::kSluiceMessageID, std::to_string(numbers_.Next()));

    // The upload ends with the caller's context or with the proxy.
    auto [ctx, cancel] = base::WithCancel(caller);
    // Links the proxy's cancellation to this send; if the proxy is already stopped, the callback
    // runs at once.
    std::stop_callback on_stop(ctx_.token(), cancel);
    // Cancelling on return releases the derived context.
    base::CancelOnExit release(cancel);

    base::Status s = msg.Headers.Get(vellum::kContentPath) ? client_->SendFile(ctx, msg)
                                                           : client_->SendMessage(ctx, msg);
    // Any failure marks the client disconnected and any success marks it connected.
    client_->SetConnected(s.has_value());
    return s;
  }

  void ResendKept() override {
    std::lock_guard lock(mu_);
    // After Stop no task is started again.
    if (stopped_) return;
    // Set under the lock before notifying, so a request arriving during a pass causes another pass
    // instead of being lost.
    again_ = true;
    // The task is started once; later calls only wake it.
    if (!resender_.joinable()) {
      resender_ = sched::Run([this](std::stop_token st) { resendLoop(st); },
                             {sched::WithFuncName("resend kept Sluice uploads")});
    }
    cv_.notify_all();
  }

  void Stop() override {
    cancel_();
    // Moved out under the lock and destroyed outside it, because resendLoop takes mu_ and joining
    // while holding it would deadlock.
    std::jthread resender;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      resender = std::move(resender_);
    }
    // Destroying the task asks it to stop and waits for it.
    resender = std::jthread();
    log::Logger()->Debug("Sluice Proxy closed");
  }

  ~SluiceProxy() override {
    cancel_();
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Only stop is requested here; the join happens when resender_ is destroyed after this body,
    // once mu_ is released.
    if (resender_.joinable()) resender_.request_stop();
  }

 private:
  void resendLoop(std::stop_token st) {
    while (true) {
      {
        std::unique_lock lock(mu_);
        // Wakes on a stop request or when again_ is set; stop is checked first, so a pending
        // request never runs after stop.
        cv_.wait(lock, st, [this] { return again_; });
        if (st.stop_requested()) return;
        // Cleared before the pass, so a request made during the pass sets it again.
        again_ = false;
      }
      // A failure caused by the proxy's own cancellation is not logged.
      if (auto s = client_->ResendKept(ctx_); !s && !ctx_.Done()) {
        log::Logger()->WithError(s.error()).Warn(
            "Kept Sluice uploads are not all sent; they are tried again when connectivity returns");
      }
    }
  }

  std::shared_ptr<SluiceClient> client_;
  NumberGenerator numbers_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool again_ = false;
  bool stopped_ = false;
  // Last, so that it ends before what it uses.
  std::jthread resender_;
};

}  // namespace

std::shared_ptr<SluiceClient> AsSluiceClient(std::shared_ptr<Client> client) {
  return std::make_shared<ClientAdapter>(std::move(client));
}

std::unique_ptr<Proxy> NewSluiceProxyWithCtx(const base::Context& ctx,
                                             std::shared_ptr<SluiceClient> client,
                                             base::Clock& clock) {
  return std::make_unique<SluiceProxy>(ctx, std::move(client), clock);
}

}  // namespace orvix::sluice
