// Evolution Data Server through libecal. The registry lists the calendars; each enabled and
// selected one is opened on a thread of its own and asked for the window's instances, which
// the service expands itself (overridden and cancelled instances applied). One watchdog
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

Instant instantOf(const icaltimetype& t) {
    if (icaltime_is_utc(t)) return icaltime_as_timet(t);
    // The files' reading of a time the clocks skip or pass twice, not libical's.
    if (t.zone && !t.is_date) return ics::zonedInstant(t, const_cast<icaltimezone*>(t.zone));
    // Floating times (and dates) are the user's local time.
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.is_date ? 0 : t.hour;
    tm.tm_min = t.is_date ? 0 : t.minute;
    tm.tm_sec = t.is_date ? 0 : t.second;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// The user's zone for floating times: TZ when it names a zone (as the C library reads it for
// the files), else the system's. Both are libical's built-in zones, never freed.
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

struct Reading {
    Instant start;
    Instant end;
    ECalClient* client;
    GCancellable* cancel;
    ics::ZoneDatabase& zones;
    // The zone the service reads a TZID in when it cannot resolve it: its default zone.
    std::string fallback;
    // The stored components of the series asked about so far, by UID.
    std::map<std::string, std::vector<ics::Component>> series;
    std::vector<Event> events;
    // Instances the service handed over, listed or not.
    std::size_t given = 0;
};

// Whether the service read a time as local time: floating, or in its default zone, as it does
// a TZID it cannot resolve (a Windows zone name without its VTIMEZONE; an override keeps its
// own times, then floating).
bool readAsLocal(const icaltimetype& t, const Reading& reading) {
    if (icaltime_is_utc(t) || t.is_date) return false;
    if (!t.zone) return true;
    const char* tzid = icaltimezone_get_tzid(const_cast<icaltimezone*>(t.zone));
    return tzid && reading.fallback == tzid;
}

// The component an instance comes from as the calendar stores it: the instance itself when it
// is no recurrence, else the stored override of its RECURRENCE-ID, else the series' master.
// The service hands recurrences over with their times already in the zone it used.
icalcomponent* storedComponent(icalcomponent* instance, Reading& reading) {
    icalproperty* rid = icalcomponent_get_first_property(instance, ICAL_RECURRENCEID_PROPERTY);
    const char* uid = icalcomponent_get_uid(instance);
    if (!rid) return instance;
    if (!uid) return nullptr;
    const auto [stored, added] = reading.series.try_emplace(uid);
    if (added) {
        GSList* list = nullptr;
        GError* error = nullptr;
        e_cal_client_get_objects_for_uid_sync(reading.client, uid, &list, reading.cancel, &error);
        const ErrorSlot freed(error);
        for (GSList* l = list; l; l = l->next) {
            ICalComponent* own = e_cal_component_get_icalcomponent(E_CAL_COMPONENT(l->data));
            auto* native =
                own ? static_cast<icalcomponent*>(i_cal_object_get_native(I_CAL_OBJECT(own)))
                    : nullptr;
            if (native) stored->second.emplace_back(icalcomponent_new_clone(native));
        }
        g_slist_free_full(list, g_object_unref);
    }
    const Instant wanted = ics::civilAsUtc(icalproperty_get_recurrenceid(rid));
    icalcomponent* master = nullptr;
    for (const ics::Component& c : stored->second) {
        icalproperty* own = icalcomponent_get_first_property(c.get(), ICAL_RECURRENCEID_PROPERTY);
        if (!own) {
            if (!master) master = c.get();
        } else if (ics::civilAsUtc(icalproperty_get_recurrenceid(own)) == wanted) {
            return c.get();
        }
    }
    return master;
}

// The zone the files read a stored time property in, when the service could not resolve its
// TZID; none for a TZID that names the service's default zone itself or nothing known.
icaltimezone* storedZone(icalcomponent* stored, icalproperty_kind kind, const Reading& reading) {
    icalproperty* p = icalcomponent_get_first_property(stored, kind);
    icalparameter* param = p ? icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER) : nullptr;
    const char* tzid = param ? icalparameter_get_tzid(param) : nullptr;
    if (!tzid || reading.fallback == tzid) return nullptr;
    return ics::systemZone(tzid, reading.zones);
}

// Reads the times of an instance that the service read as local time for want of their TZID
// in the zone the files find for that TZID, keeping the wall-clock fields.
void resolveAsTheFiles(icalcomponent* instance, icaltimetype& start, icaltimetype& end,
                       Reading& reading) {
    const bool startLocal = readAsLocal(start, reading);
    const bool endLocal = readAsLocal(end, reading);
    if (!startLocal && !endLocal) return;
    icalcomponent* stored = storedComponent(instance, reading);
    if (!stored) return;
    icaltimezone* startZone = storedZone(stored, ICAL_DTSTART_PROPERTY, reading);
    // Without a DTEND of its own the end follows the start.
    icaltimezone* endZone = icalcomponent_get_first_property(stored, ICAL_DTEND_PROPERTY)
                                ? storedZone(stored, ICAL_DTEND_PROPERTY, reading)
                                : startZone;
    if (startLocal && startZone) start.zone = startZone;
    if (endLocal && endZone) end.zone = endZone;
}

gboolean addInstance(ICalComponent* component, ICalTime* instanceStart, ICalTime* instanceEnd,
                     gpointer data, GCancellable*, GError**) {
    auto& reading = *static_cast<Reading*>(data);
    ++reading.given;
    auto* native = static_cast<icalcomponent*>(i_cal_object_get_native(I_CAL_OBJECT(component)));
    const auto* startTime =
        static_cast<icaltimetype*>(i_cal_object_get_native(I_CAL_OBJECT(instanceStart)));
    const auto* endTime =
        static_cast<icaltimetype*>(i_cal_object_get_native(I_CAL_OBJECT(instanceEnd)));
    if (!native || !startTime || !endTime) return TRUE;
    if (icalcomponent_get_status(native) == ICAL_STATUS_CANCELLED) return TRUE;
    icaltimetype start = *startTime;
    icaltimetype end = *endTime;
    resolveAsTheFiles(native, start, end, reading);
    Event event = ics::describe(native);
    event.isAllDay = start.is_date != 0;
    event.startDate = instantOf(start);
    event.endDate = std::max(*event.startDate, instantOf(end));
    // The same window rule as the files: a zero-length event counts at its start.
    const bool inside = *event.startDate == *event.endDate
                            ? *event.startDate >= reading.start && *event.startDate < reading.end
                            : *event.startDate<reading.end&& * event.endDate> reading.start;
    if (inside) reading.events.push_back(std::move(event));
    return TRUE;
}

// Whether the service hands over the objects that occur in [from, to), as the expansion asks
// for them.
bool answers(ECalClient* calendar, time_t from, time_t to, GCancellable* cancel) {
    const std::unique_ptr<gchar, decltype(&g_free)> isoFrom(isodate_from_time_t(from), g_free);
    const std::unique_ptr<gchar, decltype(&g_free)> isoTo(isodate_from_time_t(to), g_free);
    const std::unique_ptr<gchar, decltype(&g_free)> query(
        g_strdup_printf("(occur-in-time-range? (make-time \"%s\") (make-time \"%s\"))",
                        isoFrom.get(), isoTo.get()),
        g_free);
    GSList* objects = nullptr;
    GError* error = nullptr;
    const gboolean read =
        e_cal_client_get_object_list_sync(calendar, query.get(), &objects, cancel, &error);
    const ErrorSlot freed(error);
    e_util_free_nullable_object_slist(objects);
    return read && !g_cancellable_is_cancelled(cancel);
}

// One calendar's instances in the window, or none when it could not be read in time or at
// all.
std::optional<std::vector<Event>> readCalendar(ESource* source, Instant start, Instant end,
                                               GCancellable* cancel, ics::ZoneDatabase& zones) {
    GError* error = nullptr;
    // No wait for the backend's "connected" state: without a running main loop the status
    // change never arrives and any wait would be waited in full.
    Ref<EClient> client(e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                  static_cast<guint32>(-1), cancel, &error));
    const ErrorSlot freed(error);
    if (!client) return std::nullopt;
    auto* calendar = E_CAL_CLIENT(client.get());
    Reading reading{start, end, calendar, cancel, zones, {}, {}, {}};
    if (ICalTimezone* local = localZone()) {
        e_cal_client_set_default_timezone(calendar, local);
        if (const char* tzid = i_cal_timezone_get_tzid(local)) reading.fallback = tzid;
    }
    // The service picks instances by its own reading of their zones (a TZID without its
    // VTIMEZONE counts as its default zone there); ask a day more on each side and keep
    // exactly the window by the instants we compute, as the files do.
    constexpr Instant margin = 86400;
    const auto from = static_cast<time_t>(start - margin);
    const auto to = static_cast<time_t>(end + margin);
    e_cal_client_generate_instances_sync(calendar, from, to, cancel, addInstance, &reading);
    if (g_cancellable_is_cancelled(cancel)) return std::nullopt;
    // The expansion hides a failed read (a property too large for the service to hand over)
    // as a calendar without meetings. Only then, ask the same question where a failure shows:
    // a calendar that could not be read is no answer, and its file is left to the files.
    if (reading.given == 0 && !answers(calendar, from, to, cancel)) return std::nullopt;
    return std::move(reading.events);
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

void EdsStore::eachCalendar(Instant start, Instant end, const eds::CalendarRead& each) {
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
    each({}, std::move(notRead));

    std::mutex telling;
    ics::ZoneDatabase zones;
    std::vector<std::jthread> readers;
    for (ESource* source : calendars) {
        readers.emplace_back([&, source] {
            auto read = readCalendar(source, start, end, cancel, zones);
            if (!read) return;
            std::vector<std::filesystem::path> covered;
            if (const auto file = localFile(source)) covered.push_back(*file);
            const std::lock_guard lock(telling);
            each(std::move(*read), std::move(covered));
        });
    }
}

}  // namespace cv::cal

// The module's one entry point, found by name by the program.
extern "C" __attribute__((visibility("default"))) void cvcal_eds_service(
    std::unique_ptr<cv::cal::eds::Service>& made) {
    made = std::make_unique<cv::cal::EdsStore>();
}
