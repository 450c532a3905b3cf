#include "app/password_jobs.hpp"

#include <algorithm>
#include <utility>

#include "app/app_state.hpp"
#include "app/status.hpp"
#include "core/secret.hpp"

namespace kv {

namespace {

// Long enough for any unlock prompt; the answer takes the sentence away.
constexpr auto kWaitingStatusTime = std::chrono::hours(1);

}  // namespace

std::vector<PasswordCall> one_password_call(PasswordCall::Kind kind, std::string name, std::string password) {
    std::vector<PasswordCall> calls;
    calls.push_back(PasswordCall{kind, std::move(name), std::move(password)});
    return calls;
}

void start_password_job(AppState& app, PasswordJobKind kind, std::vector<PasswordCall> calls,
                        PasswordJobFinish finish, bool show_status, PasswordJobCutShort cut_short) {
    PendingPasswordJob job;
    job.kind = kind;
    job.finish = std::move(finish);
    job.cut_short = std::move(cut_short);
    job.calls = calls.size();
    job.answers = app.password_jobs.worker->submit(std::move(calls));
    if (show_status) {
        set_status_for(app, std::string(kWaitingForPasswordStore), kWaitingStatusTime);
        job.status_shown = true;
    }
    app.password_jobs.pending.push_back(std::move(job));
}

bool password_job_waiting(const AppState& app, PasswordJobKind kind) {
    for (const PendingPasswordJob& job : app.password_jobs.pending)
        if (job.kind == kind) return true;
    return false;
}

void apply_password_answers(AppState& app) {
    std::vector<std::pair<PendingPasswordJob, PasswordAnswers>> ready;
    auto& pending = app.password_jobs.pending;
    for (auto it = pending.begin(); it != pending.end();) {
        std::optional<PasswordAnswers> answers = it->answers.try_recv();
        if (!answers && it->answers.disconnected())
            answers = PasswordAnswers(it->calls, std::unexpected(std::string(
                                                     "The desktop password store stopped before it answered.")));
        if (!answers) {
            ++it;
            continue;
        }
        answers->resize(it->calls, std::unexpected(std::string("The desktop password store did not answer.")));
        ready.emplace_back(std::move(*it), std::move(*answers));
        it = pending.erase(it);
    }
    const bool others_wait = std::ranges::any_of(pending, [](const PendingPasswordJob& j) { return j.status_shown; });
    // The finishing steps may start jobs of their own.
    for (auto& [job, answers] : ready) {
        if (job.status_shown && !others_wait && visible_status(app) == kWaitingForPasswordStore)
            app.status_until = app.now();
        if (job.finish) job.finish(app, std::move(answers));
    }
}

void wait_for_password_answers(AppState& app, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!app.password_jobs.pending.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        (void)app.password_jobs.pending.front().answers.wait_for_value(deadline - now);
        apply_password_answers(app);
    }
}

void finish_password_jobs(AppState& app, std::chrono::milliseconds patience) {
    wait_for_password_answers(app, patience);
    // The store still works on these (its prompt is up); the program does not
    // wait for it any longer. Whatever a job's answer would have made is
    // kept as far as it can be without it.
    std::vector<PendingPasswordJob> unanswered = std::move(app.password_jobs.pending);
    app.password_jobs.pending.clear();
    for (PendingPasswordJob& job : unanswered)
        if (job.cut_short) job.cut_short(app);
}

std::function<PasswordAnswer(const std::function<void()>& waiting)> password_reader(const AppState& app,
                                                                                   std::string name) {
    return [worker = app.password_jobs.worker, name = std::move(name)](const std::function<void()>& waiting) {
        return worker->read(name, kPasswordStorePatience, waiting);
    };
}

}  // namespace kv
