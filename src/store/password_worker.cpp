/*
 * Bundles password calls into a job, hands it to a detached thread and gives the caller a receiver
 * for the answers. The first submit creates the thread and its queue under the mutex; read is a
 * submit of one Load followed by a wait in two stages. Each job carries its own reply channel and
 * keeper, so the thread's loop touches no member of the worker and can outlive it.
 */
#include "store/password_worker.hpp"

#include <utility>

#include "core/secret.hpp"
#include "core/thread.hpp"
#include "core/wake.hpp"

namespace kv {

namespace {

PasswordAnswer run_call(SecretKeeper& keeper, PasswordCall& call) {
    switch (call.kind) {
        case PasswordCall::Kind::Store: {
            auto stored = store_password(keeper, call.name, call.password);
            // Wiped before the result is looked at, so success and refusal both clear it; when
            // store_password throws, failed_answers does it.
            wipe(call.password);
            if (!stored) return std::unexpected(stored.error());
            return std::optional<std::string>{};
        }
        case PasswordCall::Kind::Load: return load_password(keeper, call.name);
        case PasswordCall::Kind::Delete: {
            auto removed = delete_password(keeper, call.name);
            if (!removed) return std::unexpected(removed.error());
            return std::optional<std::string>{};
        }
    }
    return std::optional<std::string>{};
}

PasswordAnswers failed_answers(std::vector<PasswordCall>& calls, const std::string& why) {
    PasswordAnswers answers;
    for (PasswordCall& call : calls) {
        wipe(call.password);
        answers.emplace_back(std::unexpected(why));
    }
    return answers;
}

}  // namespace

PasswordWorker::PasswordWorker(std::shared_ptr<SecretKeeper> keeper) : keeper_(std::move(keeper)) {}

// The thread ends once it has answered what was queued: its receiver sees
// the end when the last sender goes.
PasswordWorker::~PasswordWorker() = default;

Receiver<PasswordAnswers> PasswordWorker::submit(std::vector<PasswordCall> calls) {
    auto [reply, answers] = channel<PasswordAnswers>();
    std::lock_guard lock(mutex_);
    if (!jobs_) {
        auto [sender, receiver] = channel<Job>();
        auto queue = std::make_shared<Receiver<Job>>(std::move(receiver));
        auto thread = spawn_thread("password-store", [queue] {
            while (auto job = queue->recv()) {
                SecretKeeper& used = *job->keeper;
                PasswordAnswers out;
                // A call that throws fails its job, not the thread.
                const std::string failure = run_guarded("password-store", [&] {
                    for (PasswordCall& call : job->calls) out.push_back(run_call(used, call));
                });
                // Replaces the answers gathered so far too: if the second of three calls throws,
                // all three report failure, although the first may have taken effect.
                if (!failure.empty()) out = failed_answers(job->calls, "The desktop password store failed: " + failure);
                job->reply.send(std::move(out));
                wake_ui();
            }
        });
        if (!thread) {
            // jobs_ stays unset, so the next submit tries to start a thread again. The calls have
            // not been moved from yet, so their passwords can still be wiped here.
            reply.send(failed_answers(calls, "The desktop password store could not be used: " + thread.error()));
            return std::move(answers);
        }
        thread->detach();
        jobs_ = std::move(sender);
    }
    jobs_->send(Job{std::move(calls), std::move(reply), keeper_ ? keeper_ : password_keeper()});
    return std::move(answers);
}

PasswordAnswer PasswordWorker::read(std::string name, std::chrono::milliseconds patience,
                                    const std::function<void()>& waiting) {
    std::vector<PasswordCall> calls;
    calls.push_back(PasswordCall{PasswordCall::Kind::Load, std::move(name), {}});
    Receiver<PasswordAnswers> answers = submit(std::move(calls));
    std::optional<PasswordAnswers> got = answers.recv_timeout(patience);
    // No answer has two causes: patience ran out, or the reply's sender is gone. Only the first
    // calls for a notice and a second wait, which has no time limit.
    if (!got && !answers.disconnected()) {
        if (waiting) waiting();
        got = answers.recv();
    }
    if (!got || got->empty()) return std::unexpected(std::string("The desktop password store did not answer."));
    return std::move(got->front());
}

}  // namespace kv
