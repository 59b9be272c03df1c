// Evolution Data Server through libecal. The registry lists the calendars; each enabled and
// selected one is opened on a thread of its own and asked for the components that can touch
// the window, with the overrides of their series and the zones they name, which the program
// expands with the files' own code (see docs/architecture.md for why not libecal's). One watchdog
// cancels whatever is still waiting when the bound is reached, so a server that never
// answers holds no other calendar and no run for longer than the bound.

#include "calendar/store/eds/eds_store.h"

#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>
#include <libical/ical.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "calendar/store/eds/eds_module.h"
#include "calendar/store/ics/calendar_file.h"
#include "calendar/store/ics/ics_events.h"

namespace cv::cal {

namespace {

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

struct FreeError {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorSlot = std::unique_ptr<GError, FreeError>;

// A list of sources as the registry hands it over: the list and a reference to each.
class SourceList {
  public:
    explicit SourceList(GList* list) : list(list) {}
    ~SourceList() { g_list_free_full(list, g_object_unref); }
    SourceList(const SourceList&) = delete;
    SourceList& operator=(const SourceList&) = delete;

    std::vector<ESource*> items() const {
        std::vector<ESource*> all;
        for (GList* l = list; l; l = l->next) all.push_back(E_SOURCE(l->data));
        return all;
    }
    bool empty() const { return list == nullptr; }

  private:
    GList* list;
};

// Cancels one GCancellable when the bound is reached, unless told first that all is done.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::steady_clock::duration bound)
        : cancel(g_cancellable_new()), thread([this, deadline = clock::now() + bound] {
              std::unique_lock lock(mutex);
              if (!woken.wait_until(lock, deadline, [this] { return finished; })) {
                  g_cancellable_cancel(cancel.get());
              }
          }) {}
    ~Watchdog() {
        {
            const std::lock_guard lock(mutex);
            finished = true;
        }
        woken.notify_all();
        thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    GCancellable* cancellable() const { return cancel.get(); }

  private:
    using clock = std::chrono::steady_clock;
    Ref<GCancellable> cancel;
    std::mutex mutex;
    std::condition_variable woken;
    bool finished = false;
    std::thread thread;
};

std::string backendName(ESource* source) {
    auto* calendar =
        static_cast<ESourceBackend*>(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
    const char* name = e_source_backend_get_backend_name(calendar);
    return name ? name : "";
}

// The registry of the service, or none when the service cannot start on the bus (then the
// registry comes back empty).
Ref<ESourceRegistry> connectRegistry(GCancellable* cancel) {
    GError* error = nullptr;
    Ref<ESourceRegistry> registry(e_source_registry_new_sync(cancel, &error));
    const ErrorSlot freed(error);
    if (!registry || SourceList(e_source_registry_list_sources(registry.get(), nullptr)).empty()) {
        return nullptr;
    }
    return registry;
}

// Enabled, selected calendars. The built-in Birthdays calendar (made from the address books)
// is always there and holds only all-day events: it is neither read nor counted.
std::vector<ESource*> calendarsOf(const SourceList& enabled) {
    std::vector<ESource*> chosen;
    for (ESource* source : enabled.items()) {
        auto* selectable = static_cast<ESourceSelectable*>(
            e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
        if (!e_source_selectable_get_selected(selectable)) continue;
        if (backendName(source) == "contacts") continue;
        chosen.push_back(source);
    }
    return chosen;
}

// Where the service keeps a local calendar of its own, or none for other kinds and for a
// local calendar kept in a file the user chose.
std::optional<std::filesystem::path> localFile(ESource* source) {
    if (backendName(source) != "local") return std::nullopt;
    if (e_source_has_extension(source, E_SOURCE_EXTENSION_LOCAL_BACKEND)) {
        auto* local = static_cast<ESourceLocal*>(
            e_source_get_extension(source, E_SOURCE_EXTENSION_LOCAL_BACKEND));
        if (Ref<GFile> custom{e_source_local_dup_custom_file(local)}) return std::nullopt;
    }
    const std::string uid = e_source_get_uid(source);
    // The built-in "Personal" calendar lives in the folder "system".
    const std::string folder = uid == "system-calendar" ? "system" : uid;
    return std::filesystem::path(e_get_user_data_dir()) / "calendar" / folder / "calendar.ics";
}

// The file that holds a local calendar, wherever the user chose to keep it; none for other
// kinds.
std::optional<std::filesystem::path> fileOfLocal(ESource* source) {
    if (backendName(source) != "local") return std::nullopt;
    if (e_source_has_extension(source, E_SOURCE_EXTENSION_LOCAL_BACKEND)) {
        auto* local = static_cast<ESourceLocal*>(
            e_source_get_extension(source, E_SOURCE_EXTENSION_LOCAL_BACKEND));
        if (Ref<GFile> custom{e_source_local_dup_custom_file(local)}) {
            const std::unique_ptr<char, decltype(&g_free)> path(g_file_get_path(custom.get()),
                                                                g_free);
            if (!path) return std::nullopt;
            return std::filesystem::path(path.get());
        }
    }
    return localFile(source);
}

// The user's zone for floating times: TZ when it names a zone (as the C library reads it for
// the files), else the system's. Both are libical's built-in zones, never freed. The service
// reads floating times in it when it picks the objects of a window.
ICalTimezone* localZone() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string_view name = tz;
        if (name.starts_with(':')) name.remove_prefix(1);
        constexpr std::string_view zoneinfo = "/usr/share/zoneinfo/";
        if (name.starts_with(zoneinfo)) name.remove_prefix(zoneinfo.size());
        if (ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(std::string(name).c_str())) {
            return zone;
        }
    }
    return e_cal_util_get_system_timezone();
}

struct FreeSlist {
    void operator()(GSList* list) const { g_slist_free_full(list, g_object_unref); }
};
using ComponentList = std::unique_ptr<GSList, FreeSlist>;

std::string isoTime(Instant t) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

// A text as a string of the service's query language.
std::string sexpText(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// The components of one calendar that the expansion needs, with the TZIDs they name.
class Components {
  public:
    // Takes those of a query's answer not taken yet; false when the service did not answer.
    bool take(ECalClient* client, const std::string& query, GCancellable* cancel) {
        GSList* raw = nullptr;
        GError* error = nullptr;
        const bool answered =
            e_cal_client_get_object_list_as_comps_sync(client, query.c_str(), &raw, cancel, &error);
        const ErrorSlot freed(error);
        const ComponentList list(raw);
        if (!answered) return false;
        takeList(list.get());
        return true;
    }

    // Takes every object of the given UIDs, all asked at once. A local calendar of the service
    // evaluates a query object by object (a hundred uid? terms over a thousand events cost
    // 27 ms there), while it finds the objects of one UID at once: the calls run side by side
    // on a main context of this thread's own, so their round trips overlap. False when one
    // failed otherwise than for want of the UID.
    bool takeByUid(ECalClient* client, const std::set<std::string>& uids, GCancellable* cancel) {
        struct Asked {
            Components* components;
            std::size_t left;
            bool failed = false;
        } asked{this, uids.size()};
        const OwnContext context;
        for (const std::string& uid : uids) {
            e_cal_client_get_objects_for_uid(
                client, uid.c_str(), cancel,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    auto& a = *static_cast<Asked*>(data);
                    GSList* raw = nullptr;
                    GError* error = nullptr;
                    const bool found = e_cal_client_get_objects_for_uid_finish(
                        E_CAL_CLIENT(source), result, &raw, &error);
                    const ErrorSlot freed(error);
                    const ComponentList list(raw);
                    if (found) {
                        a.components->takeList(list.get());
                    } else if (!g_error_matches(error, E_CAL_CLIENT_ERROR,
                                                E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND)) {
                        a.failed = true;
                    }
                    --a.left;
                },
                &asked);
        }
        // A cancel (the watchdog's) completes every call that is left.
        while (asked.left > 0) g_main_context_iteration(context.get(), TRUE);
        return !asked.failed;
    }

    // Series that have rules or extra dates: their overrides count wherever they lie.
    const std::set<std::string>& series() const { return recurring; }

    // The VCALENDAR text of the components and of the zones the service knows for their TZIDs;
    // a TZID it does not know is left to the expansion's own lookup (the Windows names among
    // them), as in the files. floating: the calendar's X-WR-TIMEZONE, if it has one.
    std::string calendar(ECalClient* client, GCancellable* cancel,
                         const std::optional<std::string>& floating) const {
        std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
        std::set<std::string> named = tzids;
        if (floating) {
            text += "X-WR-TIMEZONE:" + *floating + "\r\n";
            named.insert(*floating);
        }
        for (const std::string& tzid : named) {
            ICalTimezone* zone = nullptr;
            GError* error = nullptr;
            // The zone belongs to the client.
            if (!e_cal_client_get_timezone_sync(client, tzid.c_str(), &zone, cancel, &error) ||
                !zone) {
                const ErrorSlot freed(error);
                continue;
            }
            const ErrorSlot freed(error);
            Ref<ICalComponent> vtimezone(i_cal_timezone_get_component(zone));
            auto* native = vtimezone ? static_cast<icalcomponent*>(
                                           i_cal_object_get_native(I_CAL_OBJECT(vtimezone.get())))
                                     : nullptr;
            if (!native) continue;
            // Under the TZID the events name, which a built-in zone of the service may spell
            // otherwise.
            const ics::Component named(icalcomponent_new_clone(native));
            if (icalproperty* id =
                    icalcomponent_get_first_property(named.get(), ICAL_TZID_PROPERTY)) {
                icalproperty_set_tzid(id, tzid.c_str());
            }
            append(text, named.get());
        }
        for (const std::string& event : events) text += event;
        return text + "END:VCALENDAR\r\n";
    }

  private:
    // A main context of its own for the thread while it lives.
    class OwnContext {
      public:
        OwnContext() : context(g_main_context_new()) {
            g_main_context_push_thread_default(context);
        }
        ~OwnContext() {
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        }
        OwnContext(const OwnContext&) = delete;
        OwnContext& operator=(const OwnContext&) = delete;
        GMainContext* get() const { return context; }

      private:
        GMainContext* context;
    };

    void takeList(GSList* first) {
        for (GSList* l = first; l; l = l->next) {
            ICalComponent* own = e_cal_component_get_icalcomponent(E_CAL_COMPONENT(l->data));
            auto* c = own ? static_cast<icalcomponent*>(i_cal_object_get_native(I_CAL_OBJECT(own)))
                          : nullptr;
            if (c) add(c);
        }
    }

    void add(icalcomponent* c) {
        if (icalcomponent_isa(c) != ICAL_VEVENT_COMPONENT) return;
        const char* uid = icalcomponent_get_uid(c);
        icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
        std::string key = uid ? uid : "";
        key += '\n';
        if (char* at = rid ? icalproperty_get_value_as_string_r(rid) : nullptr) {
            key += at;
            std::free(at);
        }
        if (!taken.insert(std::move(key)).second) return;
        // Only what the expansion reads: attachments and alarms need not cross the wire.
        std::string text = "BEGIN:VEVENT\r\n";
        for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p;
             p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY)) {
            const char* name = icalproperty_get_property_name(p);
            if (!name || !ics::readsProperty(name)) continue;
            const icalproperty_kind kind = icalproperty_isa(p);
            if (!rid && uid && (kind == ICAL_RRULE_PROPERTY || kind == ICAL_RDATE_PROPERTY)) {
                recurring.insert(uid);
            }
            for (icalparameter* tz = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER); tz;
                 tz = icalproperty_get_next_parameter(p, ICAL_TZID_PARAMETER)) {
                if (const char* tzid = icalparameter_get_tzid(tz)) tzids.insert(tzid);
            }
            if (char* line = icalproperty_as_ical_string_r(p)) {
                text += line;
                std::free(line);
            }
        }
        events.push_back(text + "END:VEVENT\r\n");
    }

    static void append(std::string& text, icalcomponent* c) {
        if (char* whole = icalcomponent_as_ical_string_r(c)) {
            text += whole;
            std::free(whole);
        }
    }

    std::set<std::string> taken;  // UID and RECURRENCE-ID of each component taken
    std::set<std::string> recurring;
    std::set<std::string> tzids;
    std::vector<std::string> events;
};

// One calendar's components that can touch the window, or none when it could not be read in
// time.
std::optional<std::string> readCalendar(ESource* source, Instant start, Instant end,
                                        GCancellable* cancel) {
    GError* error = nullptr;
    // No wait for the backend's "connected" state: without a running main loop the status
    // change never arrives and any wait would be waited in full.
    Ref<EClient> client(e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                  static_cast<guint32>(-1), cancel, &error));
    const ErrorSlot freed(error);
    if (!client) return std::nullopt;
    auto* calendar = E_CAL_CLIENT(client.get());
    if (ICalTimezone* local = localZone()) e_cal_client_set_default_timezone(calendar, local);
    // The files read floating times in the calendar's X-WR-TIMEZONE. The service keeps a
    // calendar's own properties only in the file of a local calendar; of an online one it
    // keeps the events alone.
    const auto file = fileOfLocal(source);
    const std::optional<std::string> floating =
        file ? ics::floatingZoneOfFile(*file) : std::nullopt;
    // The service picks objects by its own reading of their zones (a TZID it does not know
    // counts as its default zone there, a floating time is in the user's zone): ask a day more
    // on each side, two when floating times are meant elsewhere; the expansion keeps exactly
    // the window.
    const Instant margin = floating ? 2 * 86400 : 86400;
    Components components;
    const std::string window = "(occur-in-time-range? (make-time " +
                               sexpText(isoTime(start - margin)) + ") (make-time " +
                               sexpText(isoTime(end + margin)) + "))";
    if (!components.take(calendar, window, cancel)) return std::nullopt;
    // An override of a series in the window replaces its instance wherever the override itself
    // was moved to; the service picks overrides by their own times. Its local calendars find
    // the objects of a UID at once; its caches (online accounts) answer a query by UID from
    // their index, in one call.
    if (!components.series().empty() && backendName(source) == "local") {
        const std::set<std::string> series = components.series();
        if (!components.takeByUid(calendar, series, cancel)) return std::nullopt;
    } else if (!components.series().empty()) {
        std::string ofSeries = "(or";
        for (const std::string& uid : components.series())
            ofSeries += " (uid? " + sexpText(uid) + ")";
        ofSeries += ")";
        if (!components.take(calendar, ofSeries, cancel)) return std::nullopt;
    }
    std::string text = components.calendar(calendar, cancel, floating);
    if (g_cancellable_is_cancelled(cancel)) return std::nullopt;
    return text;
}

// Where the service keeps its copy of an online calendar; none for its local calendars, whose
// files are read instead.
std::filesystem::path copyOf(ESource* source) {
    if (backendName(source) == "local") return {};
    return std::filesystem::path(e_get_user_cache_dir()) / "calendar" / e_source_get_uid(source) /
           "cache.db";
}

}  // namespace

// The program opens this module only once it has found a session bus.
Access EdsStore::access() {
    const Watchdog watchdog(wait);
    registry = connectRegistry(watchdog.cancellable());
    if (!registry) return Access::none;
    const SourceList enabled(
        e_source_registry_list_enabled(registry.get(), E_SOURCE_EXTENSION_CALENDAR));
    // The service reads every calendar it lists for us; there is no refusal to ask about.
    return calendarsOf(enabled).empty() ? Access::none : Access::readable;
}

void EdsStore::eachCalendar(Instant start, Instant end, const eds::CalendarsListed& listed,
                            const eds::CalendarRead& each) {
    // The calendars are read on threads of their own, which share libical's zone table.
    ics::prepareLibrary();
    const Watchdog watchdog(wait);
    GCancellable* cancel = watchdog.cancellable();
    // The registry access() connected to, else a connection of our own.
    std::shared_ptr<ESourceRegistry> service = std::move(registry);
    registry.reset();
    if (!service) service = connectRegistry(cancel);
    if (!service) return;
    const SourceList enabled(
        e_source_registry_list_enabled(service.get(), E_SOURCE_EXTENSION_CALENDAR));
    const std::vector<ESource*> calendars = calendarsOf(enabled);

    // The service answers for Evolution's local calendars, also the disabled ones, so the
    // file backend leaves their files alone; a local calendar the service does not read in
    // time is left to the files.
    std::set<std::string> chosen;
    for (ESource* source : calendars) chosen.insert(e_source_get_uid(source));
    std::vector<std::filesystem::path> notRead;
    const SourceList all(
        e_source_registry_list_sources(service.get(), E_SOURCE_EXTENSION_CALENDAR));
    for (ESource* source : all.items()) {
        if (chosen.contains(e_source_get_uid(source))) continue;
        if (const auto file = localFile(source)) notRead.push_back(*file);
    }
    each({}, {}, std::move(notRead));

    std::vector<eds::Listed> toRead;
    for (ESource* source : calendars) toRead.push_back({e_source_get_uid(source), copyOf(source)});
    listed(std::move(toRead));

    std::mutex telling;
    std::vector<std::jthread> readers;
    for (ESource* source : calendars) {
        readers.emplace_back([&, source] {
            auto read = readCalendar(source, start, end, cancel);
            if (!read) return;
            std::vector<std::filesystem::path> covered;
            if (const auto file = localFile(source)) covered.push_back(*file);
            const std::lock_guard lock(telling);
            each(e_source_get_uid(source), std::move(*read), std::move(covered));
        });
    }
}

}  // namespace cv::cal

// The module's one entry point, found by name by the program.
extern "C" __attribute__((visibility("default"))) void cvcal_eds_service(
    std::unique_ptr<cv::cal::eds::Service>& made) {
    made = std::make_unique<cv::cal::EdsStore>();
}
