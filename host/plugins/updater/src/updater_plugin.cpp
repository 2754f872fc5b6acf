/*
 * Serves the updater plugin's four commands. "check" fetches the manifest on a blocking task and,
 * when it offers an update, files the offer in an OfferTable and returns its resource id to the
 * page. "download", "install" and "download_and_install" find the offer by that id, mark it busy
 * under its mutex and run a Job on a blocking task: the download takes the update lock and streams
 * the archive into a scratch file kept in the offer, and the install takes that file out and
 * verifies and installs it. The exit event sets every offer's cancel flag and the table's exiting
 * flag, which running checks read.
 */
#include "velomar/host/updater_plugin.hpp"

#include "install.hpp"
#include "update_check.hpp"
#include "velomar/host/args.hpp"
#include "velomar/host/curl_setup.hpp"
#include "velomar/host/package_install.hpp"
#include "velomar/host/resource_table.hpp"

#include <mutex>
#include <optional>

namespace velomar::host {
namespace {

namespace fs = std::filesystem;
using namespace updater;

// Build settings: plain http to loopback only where the web application is a development one;
// the check's and the download's deadlines.
#ifndef VELOMAR_UPDATER_LOOPBACK_HTTP
#define VELOMAR_UPDATER_LOOPBACK_HTTP 0
#endif
#ifndef VELOMAR_UPDATE_CHECK_SECONDS
#define VELOMAR_UPDATE_CHECK_SECONDS 30
#endif
#ifndef VELOMAR_UPDATE_DOWNLOAD_SECONDS
#define VELOMAR_UPDATE_DOWNLOAD_SECONDS 1800
#endif

FetchRules rules_within(int seconds) {
    // The first field allows plain http to loopback when the build setting is nonzero; 30 gives a
    // 30-second deadline.
    return {VELOMAR_UPDATER_LOOPBACK_HTTP != 0, std::chrono::seconds(seconds)};
}

// One offered update; its jobs hold it while they run.
struct OfferedUpdate {
    UpdateOffer offer;
    // Guards busy and file, which jobs on other threads read and change.
    std::mutex mutex;
    bool busy = false; // a download or install runs
    // Set by a successful download and taken out by the install, so a download and a later
    // separate install share the same file.
    std::optional<DownloadFile> file;
    // Set by the ticket's destructor or by cancel_all, and read by a running download.
    std::atomic<bool> cancelled{false};
};

// What the page holds through the resource id: closing it stops a download that still runs.
struct OfferTicket {
    explicit OfferTicket(std::shared_ptr<OfferedUpdate> offered) : offer(std::move(offered)) {}
    OfferTicket(const OfferTicket&) = delete;
    OfferTicket& operator=(const OfferTicket&) = delete;
    // The OfferedUpdate itself lives on while a running job holds its shared_ptr; only its cancel
    // flag changes here.
    ~OfferTicket() { offer->cancelled = true; }
    std::shared_ptr<OfferedUpdate> offer;
};

// The offers the page holds, and the application's end, which stops every job.
class OfferTable {
public:
    // The application ends: every check and download stops where it is.
    void cancel_all() {
        // Checks still running have no ticket yet, so they stop through this flag, which
        // offered_update passes as their cancel flag.
        exiting_ = true;
        tickets_.for_each([](OfferTicket& ticket) { ticket.offer->cancelled = true; });
    }
    const std::atomic<bool>& exiting() const { return exiting_; }

    std::uint32_t add(const AppHandle& app, std::shared_ptr<OfferedUpdate> offer) {
        return tickets_.add(app, std::make_shared<OfferTicket>(std::move(offer)));
    }
    std::shared_ptr<OfferedUpdate> find(const AppHandle& app, std::uint32_t rid) {
        // Null for an unknown id or one held by another app; start_job then rejects the call.
        const auto ticket = tickets_.find(app, rid);
        return ticket ? ticket->offer : nullptr;
    }

private:
    std::atomic<bool> exiting_{false};
    ResourceTable<OfferTicket> tickets_;
};

// The bundle is the nearest folder above the executable whose name ends in ".app".
Result<fs::path> running_bundle(const AppHandle& app) {
    // The search starts at the launcher's own folder; has_relative_path is false for "/" or an
    // empty path, which ends it, so "/opt/A.app/bin/x" yields "/opt/A.app" on the second step.
    for (fs::path path = app.launcher_path().parent_path(); path.has_relative_path();
         path = path.parent_path()) {
        if (path.extension() == ".app") {
            return path;
        }
    }
    return fail("Could not find the Velomar.app bundle from the current executable");
}

struct Job {
    AppHandle app;
    std::string window;
    // start_job leaves this empty for the install command.
    std::string channel; // empty: no download
    bool install = false;
    std::shared_ptr<OfferedUpdate> offer;
};

Result<void> download(const Job& job, const fs::path& bundle) {
    // The lock is taken before the scratch file exists, and it ends when this function returns,
    // while the file lives on in the offer.
    auto update_lock = UpdateLock::take(bundle);
    if (!update_lock) {
        return fail(update_lock.error());
    }
    auto file = DownloadFile::create(update_lock.value());
    if (!file) {
        return fail(file.error());
    }
    const auto send = [&](const Json& payload) {
        (void)job.app.emit_to(job.window, job.channel, payload);
    };
    DownloadProgress progress{
        [&](std::optional<std::uint64_t> total) {
            send({{"event", "Started"},
                  {"data", {{"contentLength", total ? Json(*total) : Json(nullptr)}}}});
        },
        [&](std::size_t chunk) {
            send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
        },
        [&] {
            send({{"event", "Finished"}});
        }};
    // The body is bounded by the default unpack limit, and the offer's cancel flag stops the
    // transfer.
    auto done = download_to_file(job.offer->offer.url, file->fd(), ExtractLimits{}.max_bytes,
                                 rules_within(VELOMAR_UPDATE_DOWNLOAD_SECONDS), progress,
                                 job.offer->cancelled);
    if (!done) {
        return fail(done.error());
    }
    std::lock_guard lock(job.offer->mutex);
    // The file is kept only after a complete download; on failure it is dropped here with its
    // record.
    job.offer->file.emplace(std::move(file.value()));
    return {};
}

Result<void> install(const Job& job, const fs::path& bundle) {
    std::optional<DownloadFile> file;
    {
        std::lock_guard lock(job.offer->mutex);
        if (job.offer->file) {
            // Moving it out under the mutex means each downloaded file is installed at most once;
            // a second install finds none.
            file.emplace(std::move(*job.offer->file));
            job.offer->file.reset();
        }
    }
    if (!file) {
        return fail("The update has not been downloaded.");
    }
    auto key = read_public_key(job.app.context().updater.pubkey);
    if (!key) {
        return fail(key.error());
    }
    auto signature = read_signature(job.offer->offer.signature);
    if (!signature) {
        return fail(signature.error());
    }
    // The launcher's file name, which the installed archive must hold.
    const std::string launcher = job.app.launcher_path().filename().string();
    return install_update(file->fd(), signature.value(), key.value(),
                          {bundle, launcher, job.offer->offer.version, ExtractLimits{}});
}

Result<void> run_job(const Job& job) {
    auto bundle = running_bundle(job.app);
    if (!bundle) {
        return fail(bundle.error());
    }
    if (!job.channel.empty()) {
        // When both steps are asked for, a failed download returns here and the install never
        // runs.
        if (auto done = download(job, bundle.value()); !done) {
            return done;
        }
    }
    return job.install ? install(job, bundle.value()) : Result<void>();
}

// The offer at the configured endpoint; the one place a check asks where updates come from.
Result<std::optional<UpdateOffer>> offered_update(const AppHandle& app,
                                                  const std::atomic<bool>& cancelled) {
    const auto& endpoints = app.context().updater.endpoints;
    // Only the first configured endpoint is asked; with none, an empty address is passed.
    return check_for_update(endpoints.empty() ? std::string() : endpoints.front(),
                            app.package_info().version, rules_within(VELOMAR_UPDATE_CHECK_SECONDS),
                            cancelled);
}

bool check(CommandCall& call, const std::shared_ptr<OfferTable>& table) {
    // A package's bundle is updated by the package manager: nothing is offered, downloaded or
    // swapped.
    if (installed_by_package(call.app.launcher_path())) {
        // Answers at once, and no task is started.
        call.responder.resolve(Json{{"packageManaged", true}});
        return true;
    }
    call.app.runtime().spawn_blocking([app = call.app, responder = call.responder, table] {
        // The failure text stays when offered_update throws, so the responder is always answered.
        Result<std::optional<UpdateOffer>> found = fail(kTaskFailedText);
        try {
            found = offered_update(app, table->exiting());
        } catch (...) {
        }
        if (!found) {
            responder.reject(found.error());
            return;
        }
        // No newer version: the page gets null and nothing is filed.
        if (!found->has_value()) {
            responder.resolve(nullptr);
            return;
        }
        auto offer = std::make_shared<OfferedUpdate>();
        offer->offer = std::move(*found.value());
        // The offer enters the table only now, and its id is sent with the offer's details.
        Json answer = {{"rid", table->add(app, offer)},
                       {"version", offer->offer.version},
                       {"currentVersion", app.package_info().version},
                       {"notes", offer->offer.notes},
                       {"date", offer->offer.pub_date}};
        responder.resolve(std::move(answer));
    });
    return true;
}

bool start_job(CommandCall& call, const std::shared_ptr<OfferTable>& table, bool download,
               bool install) {
    auto rid = arg_u32(call, "rid");
    if (!rid) {
        return reject_with(call, rid.error());
    }
    // The offer is looked up by the page's id within this app; channel stays empty until a
    // download is asked for.
    Job job{call.app, call.window_label, "", install, table->find(call.app, rid.value())};
    if (!job.offer) {
        return reject_with(call, "invalid update id: " + std::to_string(rid.value()));
    }
    if (download) {
        auto channel = arg_text(call, "onEvent");
        if (!channel) {
            return reject_with(call, channel.error());
        }
        job.channel = channel.value();
    }
    {
        std::lock_guard lock(job.offer->mutex);
        // The test and set happen under one lock, so a second command for the same offer is
        // refused while a job runs.
        if (job.offer->busy) {
            return reject_with(call, "The update is being downloaded or installed already.");
        }
        job.offer->busy = true;
    }
    call.app.runtime().spawn_blocking([job = std::move(job), responder = call.responder] {
        Result<void> done = fail(kTaskFailedText);
        try {
            done = run_job(job);
        } catch (...) {
        }
        {
            std::lock_guard lock(job.offer->mutex);
            // busy is cleared on failure and on an exception too, before the page is answered, so
            // the offer can be tried again.
            job.offer->busy = false;
        }
        if (done) {
            responder.resolve(nullptr);
        } else {
            responder.reject(done.error());
        }
    });
    return true;
}

} // namespace

Plugin updater_plugin() {
    auto table = std::make_shared<OfferTable>();
    Plugin plugin;
    plugin.name = "updater";
    plugin.setup = set_up_curl;
    plugin.on_event = [table](AppHandle, const RunEvent& event) {
        if (event.kind == RunEvent::Kind::Exit) {
            table->cancel_all();
        }
    };
    plugin.on_command = [table](CommandCall& call) {
        if (call.command == "check") {
            return check(call, table);
        }
        if (call.command == "download") {
            return start_job(call, table, true, false);
        }
        if (call.command == "install") {
            return start_job(call, table, false, true);
        }
        if (call.command == "download_and_install") {
            return start_job(call, table, true, true);
        }
        // Any other command is not handled here.
        return false;
    };
    return plugin;
}

} // namespace velomar::host
