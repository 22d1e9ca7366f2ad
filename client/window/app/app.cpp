// The App: its making, the channel, the pages that start and stop connections, saving the
// host book, and the per-frame update that ties them together.
#include "client/window/app.h"

#include "base/text.h"

#include <fmt/format.h>

#include "base/log.h"
#include "client/window/session/devices.h"
#include "client/devices/keyboard.h"
#include "client/window/session/session_extras.h"
#include "client/devices/speaker.h"
#include "client/window/tasks.h"
#include "imgui.h"
#include "client/session/wake.h"
#include "client/book/pairing.h"
#include "link/roles/client.h"
#include "link/roles/pairing.h"
#include "link/signal/service_socket.h"
#include "link/signal/signal.h"
#include "link/identity/derived_ids.h"
#include "client/session/session_input.h"
#include <csignal>
#include <cstdio>
#include <thread>

namespace varopane::client {
namespace {

// Runs the client window around one page value, which is the host list, a connection in progress
// or a session, and which decides what a frame draws and allows. Connecting and pairing run as
// tasks on the runtime; each gets its own task number, and taking a new number makes whatever
// older tasks post out of date. Network and device functions are reached through AppWorld, which
// real_world fills. Each update drives the session, runs the scheduled steps, handles stop and
// close requests, and only then draws. Requests made while drawing are collected and carried out
// afterwards, because many of them replace the page.
constexpr const char* kTarget = "varopane::client::app";
constexpr const char* kHostsFile = "hosts.json";
constexpr const char* kCornerFile = "put-away.json";

// Parses the link, dials the host with the link's secret as pairing secret, and returns the
// session together with the entry for the host book. The parameters are taken by value because the
// coroutine can outlive the caller's arguments. A bad link and a failed dial both come back as the
// error of the result.
varo::awaitable<varolink::LinkResult<std::pair<std::shared_ptr<varolink::LinkSession>, PairedHost>>> pair_through_link(
    std::string text, std::vector<uint8_t> secret, std::string name, varopane::client::session::ConnectFlags flags) {
  using Result = varolink::LinkResult<std::pair<std::shared_ptr<varolink::LinkSession>, PairedHost>>;
  auto link = varolink::pairing::parse_link(text);
  if (!link) co_return Result(std::move(link).error());
  varolink::ConnectOptions options;
  options.service_url = link->service_url;
  options.host_id = link->host_id.hex();
  options.identity_secret = varolink::Bytes(secret.begin(), secret.end());
  options.name = std::move(name);
  options.pairing_secret = varolink::Bytes(link->secret.bytes().begin(), link->secret.bytes().end());
  options.allow_loopback = flags.allow_loopback;
  options.relay_only = flags.relay_only;
  PairedHost host{link->host_id.hex(), link->name, link->service_url};
  auto connecting = varolink::dial::connect(std::move(options));
  auto session = co_await std::move(connecting);
  if (!session) co_return Result(std::move(session).error());
  co_return std::pair{std::move(*session), std::move(host)};
}

// The service's wake room: an open socket means the service took the request.
varo::awaitable<bool> ask_service_to_wake(std::string service_url, std::string token) {
  // Every failure ends as a plain false. The reason goes to the debug log at most.
  auto base = varolink::signal::check_service_url(service_url);
  if (!base) {
    VARO_DEBUG(kTarget, "asking the wake key: {}", base.error().text());
    co_return false;
  }
  // The URL carries an id derived from the token, while the token itself goes along in the second
  // argument.
  auto id = varolink::derived::wake_id(token);
  if (!id) {
    VARO_DEBUG(kTarget, "asking the wake key: {}", id.error().text());
    co_return false;
  }
  auto opening = varolink::signal::connect_timeout(varolink::signal::wake_url(*base, *id), "VaroWake " + token);
  auto socket = co_await std::move(opening);
  // The socket is not needed any further and closes when the coroutine returns.
  if (socket) co_return true;
  const auto& e = socket.error();
  // A refusal with status 404 counts as an ordinary no and is not logged; other failures are.
  if (!(e.kind() == varolink::ServiceError::Kind::Refused && e.status() == 404))
    VARO_DEBUG(kTarget, "asking the wake key: {}", varolink::from_service_reply(e).text());
  co_return false;
}

}  // namespace

AppWorld real_world() {
  AppWorld w;
  // The lambda captures nothing, which matters for a coroutine: captures live in the lambda
  // object, and that could be gone when the coroutine resumes. Parameters are kept in the
  // coroutine's own frame.
  w.connect = [](varopane::client::book::HostEntry entry, std::vector<uint8_t> secret, std::string name,
                 varopane::client::session::ConnectFlags flags)
      -> varo::awaitable<varolink::LinkResult<std::shared_ptr<varolink::LinkSession>>> {
    // The view points into the secret parameter, which stays alive in this frame until the awaited
    // connect has finished.
    auto connecting = varopane::client::session::connect(entry, varolink::ByteView(secret.data(), secret.size()), std::move(name), flags);
    auto result = co_await std::move(connecting);
    co_return result;
  };
  w.pair = pair_through_link;
  // The interfaces are read again for each packet, so a network joined since the last one is
  // found.
  w.magic_packet = [](const varoproto::WakeInfo& wake) {
    return varopane::client::session::wake::send_magic_packet(wake, varopane::client::session::wake::ipv4_interfaces());
  };
  w.service_wake = ask_service_to_wake;
  w.monitor_hdr = [](uint64_t window) { return varoplatform::monitor_hdr(window); };
  // Gives no surface, so callers have to cope with null.
  w.hdr_surface = [](uint64_t) -> std::unique_ptr<varoplatform::HdrSurface> { return nullptr; };
  w.start_decoder = [](DecoderSink sink) { return decoder::start(std::move(sink), decoder::hardware_transforms(), PictureForm::planes); };
  // Without an X display the put-away window stays where it is.
  if (auto ops = varoplatform::open_x11_window_ops()) w.window_ops = std::shared_ptr<varoplatform::WindowOps>(std::move(*ops));
  w.clipboard = [] { return extras::x11_local_clipboard(); };
  w.take_keys = [](std::function<void(uint16_t, bool)> sink, uint64_t window) {
    return keyboard::take_keys(std::move(sink), window);
  };
  w.new_speaker = [] { return sound::new_speaker(); };
  w.start_microphone = [](std::function<void(std::span<const int16_t>)> sink) {
    return sound::start_microphone_recording(std::move(sink));
  };
  w.start_gamepads = [](GamepadSink sink) { return gamepads::start(std::move(sink)); };
  w.open_pen = &varoplatform::open_x11_pen_reader;
  return w;
}

// Sets up the style, loads the host book and the last corner, then starts what the options ask
// for. The time taken here as started_ is the zero point of the scheduled options.
App::App(varoplatform::Frame& creation, AppParts parts, AppWorld world)
    : world_(std::move(world)),
      runtime_(std::move(parts.runtime)),
      store_(std::move(parts.store)),
      identity_secret_(std::move(parts.identity)),
      options_(std::move(parts.options)),
      page_{Page::Hosts{}},
      inbox_(),
      poster_(inbox_, creation.repainter()),
      started_(world_.clock->now()) {
  // A feed handed over in the parts replaces the world's own; without one, the world's is kept.
  if (parts.update_feed) world_.update_feed = std::move(parts.update_feed);
  stop_ = std::move(parts.stop);
  if (world_.hosting) {
    auto repainter = creation.repainter();
    // The repainter is captured by value, so the callback does not depend on the creation frame.
    world_.hosting->set_notify([repainter] { repainter->repaint(); });
  }
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 10;
  style.FrameRounding = 6;
  style.PopupRounding = 10;
  style.ItemSpacing = ImVec2(10, 5);
  style.Colors[ImGuiCol_WindowBg] = ImVec4(34 / 255.f, 35 / 255.f, 40 / 255.f, 1);
  style.Colors[ImGuiCol_Border] = ImVec4(58 / 255.f, 58 / 255.f, 58 / 255.f, 1);
  style.WindowBorderSize = 1;

  std::optional<std::string> notice;
  // There are three outcomes: an error, no file at all, or text. A missing file is a normal first
  // start and leaves the book empty without a notice.
  auto text = store_->read(kHostsFile);
  std::optional<varo::Error> unreadable;
  if (!text) {
    unreadable = text.error();
  } else if (*text) {
    auto book = varopane::client::book::hosts::parse(**text);
    if (book) hosts_ = std::move(*book);
    else unreadable = book.error();
  }
  // The file is moved aside before anything can save. Otherwise the next save_hosts() would write
  // an almost empty book over it.
  if (unreadable) {
    VARO_ERROR(kTarget, "{} cannot be read: {}", kHostsFile, unreadable->text());
    auto aside = store_->set_aside(kHostsFile);
    std::string sentence = aside ? fmt::format("It is kept as {}.", *aside)
                                 : fmt::format("It could not be set aside ({}).", aside.error().text());
    notice = fmt::format("The list of paired hosts could not be read. {} Pair the hosts again.", sentence);
  }
  // Set before the options are looked at, because starting a connection or a pairing below
  // replaces this page.
  page_ = Page{Page::Hosts{"", notice}};

  // Where the window was last put away; a file that cannot be read or is no corner is ignored.
  if (auto corner = store_->read(kCornerFile); corner && *corner)
    if (auto read = varopane::client::book::corner::read_json(**corner)) corner_ = std::move(*read);

  // Only one of the three applies: a pairing link wins over a named host, and a named host over
  // the plain request to connect.
  if (options_.link) {
    spawn_pairing(*options_.link);
  } else if (options_.host) {
    if (const auto* entry = hosts_.find(*options_.host)) {
      start_connect(*entry);
    } else {
      // The name as typed may be as long as a command line; the page shows its start.
      page_ = Page{Page::Hosts{"", varopane::client::book::texts::no_such_host_text(*options_.host)}};
    }
  } else if (options_.connect && !hosts_.empty()) {
    // Takes the first host in the book's own order. With an empty book the host list just stays
    // open.
    start_connect(hosts_.entries().front());
  }
}

App::~App() {
  // The session says goodbye (once), and its connection closes and its link lets go while the
  // runtime still runs: a link dropped with the runtime mid-close would never be freed.
  if (auto* s = session(); s && s->client) {
    // When closing_ is set, the goodbye was already sent on the way out.
    if (!closing_) s->client->close();
    auto connection = s->client->link()->connection();
    // Waits at most 100 times 10 ms, one second, and stops as soon as the connection has a close
    // cause. With the fixed pause after it, leaving a session can take about 2.3 seconds.
    for (int i = 0; i < 100 && connection && !connection->close_cause(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The link lets go of its sockets a second after the connection closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  }
  // Tasks were given the poster that feeds the inbox, so they are let go first and the inbox is
  // closed last.
  task_.reset();
  pairing_tasks_.clear();
  relay_.reset();
  inbox_.close();
}

// Null on every page but the session's. The page holds the session, so the pointer should not be
// kept across a change of page_.
Session* App::session() {
  auto* p = std::get_if<Page::SessionPage>(&page_.value);
  return p ? p->session.get() : nullptr;
}

// In milliseconds, unlike seconds_since_start() below.
double App::since_connect() const { return std::chrono::duration<double, std::milli>(now() - connect_began_).count(); }

double App::seconds_since_start() const { return std::chrono::duration<double>(now() - started_).count(); }

// Replaces the page at once and leaves the work to a task. The page's own cancel flag is false,
// but update() still offers to stop, because task_ is set.
void App::start_connect(const varopane::client::book::HostEntry& entry) {
  page_ = Page{Page::Connecting{fmt::format("Connecting to {}", shown_host_name(entry)), std::nullopt, false}};
  // save_session_choices() uses this id later to find the entry the choices belong to.
  current_host_ = entry.host_id;
  // The task works beside the window, so it gets its own copy of the secret bytes instead of a
  // view.
  app::TaskContext context{world_, poster_, next_task(),
                           std::vector<uint8_t>(identity_secret_.bytes().begin(), identity_secret_.bytes().end()),
                           options_.name, varopane::client::session::ConnectFlags{options_.loopback, options_.relay}};
  task_ = varo::spawn(runtime_, app::wake_and_connect_task(std::move(context), entry));
  VARO_INFO(kTarget, "connecting to {}", shown_host_name(entry));
}

// Sorts the input into a code, a refusal or a link, and only a link goes on to the network. In the
// other cases the text goes back to the page with the reason, so it need not be typed again.
void App::spawn_pairing(const std::string& text) {
  auto input = varopane::client::book::pairing::parse_input(text);
  if (std::holds_alternative<varopane::client::book::pairing::Code>(input)) {
    page_ = Page{Page::Hosts{text,
                             "Pairing by code is not built yet: the service has to know codes first. Paste the "
                             "pairing link the host shows instead."}};
    return;
  }
  if (auto* refusal = std::get_if<varopane::client::book::pairing::Refusal>(&input)) {
    page_ = Page{Page::Hosts{text, std::string(varopane::client::book::pairing::refusal_text(*refusal))}};
    return;
  }
  const std::string link = std::get<varopane::client::book::pairing::Link>(input).text;
  // The code comes from the link and this computer's own secret alone, so it can be shown before
  // the host has answered.
  auto code = varopane::client::session::pair_code_for_link(
      link, varolink::ByteView(identity_secret_.bytes().data(), identity_secret_.bytes().size()));
  if (!code) {
    page_ = Page{Page::Hosts{link, "That is not a Varo Pane pairing link."}};
    return;
  }
  page_ = Page{Page::Connecting{"Waiting for the host to approve this computer", *code, false}};
  app::TaskContext context{world_, poster_, next_task(),
                           std::vector<uint8_t>(identity_secret_.bytes().begin(), identity_secret_.bytes().end()),
                           options_.name, varopane::client::session::ConnectFlags{options_.loopback, options_.relay}};
  // The pairing runs on by itself; its number is the current one until another task starts.
  task_.reset();
  // The handle is kept here and not in task_, which stays empty. With the page's cancel flag false
  // as well, update() offers no way to stop a pairing.
  pairing_tasks_.push_back(varo::spawn(runtime_, app::connect_task(std::move(context), link)));
  VARO_INFO(kTarget, "pairing: the code to compare is {}", *code);
}

// Aborts only the task in task_. Pairings in pairing_tasks_ run on, but their number is no longer
// the current one.
void App::stop_connecting() {
  if (task_) task_->abort();
  task_.reset();
  next_task();  // whatever a task posted already is no longer current
  page_ = Page{Page::Hosts{"", "Stopped connecting."}};
}

// A failed write is only logged. The book in memory keeps the change, so a later save tries again
// with it.
void App::save_hosts() {
  auto written = store_->write(kHostsFile, varopane::client::book::hosts::to_json(hosts_));
  if (!written) VARO_ERROR(kTarget, "could not save the list of hosts: {}", written.error().text());
}

// Carries choices made during a session over to the host's entry in the book, and writes the file
// only if there is something to store.
void App::save_session_choices() {
  Session* s = session();
  if (!s) return;
  // Taking the choices empties the session's copy, so each is handled once. They are dropped if
  // the host is no longer in the book.
  Session::Remembered r = std::exchange(s->remembered, {});
  bool any = r.frame_rate || r.quality || r.key_mapping || r.hdr || r.virtual_display || r.sound || r.data_saver ||
             r.capture_for_games;
  if (!any || !current_host_) return;
  const auto* entry = hosts_.get(*current_host_);
  if (!entry) return;
  // Starts from the stored settings, so whatever was not touched in this session keeps its value.
  varopane::client::book::HostSettings settings = entry->settings;
  // These tests ask whether a choice was made, not what it was, so switching sound off is stored
  // just like switching it on.
  if (r.frame_rate) settings.frame_rate = *r.frame_rate;
  if (r.key_mapping) settings.key_mapping = *r.key_mapping;
  if (r.hdr) settings.hdr = *r.hdr;
  if (r.virtual_display) settings.virtual_display = *r.virtual_display;
  if (r.sound) settings.sound = *r.sound;
  if (r.data_saver) settings.data_saver = *r.data_saver;
  if (r.capture_for_games) settings.capture_for_games = *r.capture_for_games;
  if (r.quality) {
    // No bitrate in the choice is stored as no value, which also clears an older fixed one.
    settings.bitrate = r.quality->first ? std::optional<int64_t>(int64_t(*r.quality->first)) : std::nullopt;
    // A resolution of 100 is stored as no value, while 75 is stored as 75.
    settings.resolution = r.quality->second == 100 ? std::nullopt : std::optional<uint32_t>(r.quality->second);
  }
  if (hosts_.set_settings(*current_host_, settings)) save_hosts();
}

void App::set_title(varoplatform::Frame& frame, std::string title) {
  // update() runs every frame, so the window hears of a title only when it differs from the last
  // one.
  if (title == title_) return;
  title_ = title;
  frame.command(varoplatform::window_command::Title{std::move(title)});
}

// ---- The per-frame update ------------------------------------------------------------------

void App::run_scheduled(varoplatform::Frame& frame, double t) {
  namespace wc = varoplatform::window_command;
  // A step is due when it was given, has not run, and its time has come. The done flags make it
  // run once; a step whose other conditions fail stays due and runs in the first frame that meets
  // them.
  auto due = [&](const std::optional<double>& at, bool done) { return at && !done && *at <= t; };
  Session* s = session();
  if (options_.screenshot && due(options_.screenshot->after, done_.screenshot)) {
    done_.screenshot = true;
    frame.command(wc::Screenshot{options_.screenshot->path});
  }
  if (options_.resize && due(options_.resize->after, done_.resize)) {
    done_.resize = true;
    frame.command(wc::InnerSize{options_.resize->width, options_.resize->height});
  }
  // Without a session the press waits. Keys go down in the order given and come up in reverse, as
  // a hand would do it: Ctrl, C down, then C, Ctrl up.
  if (options_.press && s && due(options_.press->after, done_.press_down)) {
    done_.press_down = true;
    for (auto k : options_.press->keys) s->key_queue.emplace_back(k, true);
    // With no holding time, the releases are queued right behind the presses.
    if (!options_.press_for || *options_.press_for <= 0) {
      done_.press_up = true;
      for (auto it = options_.press->keys.rbegin(); it != options_.press->keys.rend(); ++it)
        s->key_queue.emplace_back(*it, false);
    }
  }
  // The release is timed from the planned press, not the real one. With a press at 5 and a hold of
  // 2 it is due at 7; if the session only appears at 9, both happen in the same pass.
  if (options_.press && s && done_.press_down && !done_.press_up &&
      due(options_.press->after + options_.press_for.value_or(0), false)) {
    done_.press_up = true;
    for (auto it = options_.press->keys.rbegin(); it != options_.press->keys.rend(); ++it)
      s->key_queue.emplace_back(*it, false);
  }
  if (options_.capture_after && s && due(options_.capture_after, done_.capture)) {
    done_.capture = true;
    s->capture_request = true;
  }
  if (options_.quality && s && s->welcomed() && due(options_.quality->after, done_.quality)) {
    done_.quality = true;
    s->bitrate = options_.quality->bitrate.automatic ? std::nullopt
                                                     : std::optional<uint64_t>(options_.quality->bitrate.bits_per_second);
    s->resolution = options_.quality->resolution;
    // As if chosen on the quality page: it goes once it has settled.
    s->quality_changed_at = now();
  }
  if (options_.zoom && s && s->welcomed() && s->zoom.scale == 1 && due(options_.zoom->after, done_.zoom)) {
    const auto& f = s->welcome->features;
    // Zooming depends on the host offering "region". The step is marked done either way, so the
    // notice appears once and not every frame.
    if (std::find(f.begin(), f.end(), "region") != f.end()) {
      done_.zoom = true;
      s->zoom.zoom_by(options_.zoom->factor, 0.5, 0.5, 0.5, 0.5);
    } else {
      done_.zoom = true;
      s->set_notice("This host cannot send part of its display.", now());
    }
  }
  if (options_.close_after && s && s->welcomed() && due(options_.close_after, done_.close)) {
    done_.close = true;
    put_away(frame);
  }
  // Waits while place_after is set, since the move into the corner is still pending then.
  if (options_.resume_after && put_away_ && !put_away_->place_after && due(options_.resume_after, done_.resume)) {
    done_.resume = true;
    take_up(frame);
  }
  if (options_.open_menu_after && s && due(options_.open_menu_after, done_.open_menu)) {
    done_.open_menu = true;
    s->menu_open = true;
  }
  if (options_.open_tray_after && s && due(options_.open_tray_after, done_.open_tray)) {
    done_.open_tray = true;
    s->tray_open = true;
  }
  // The microphone once per session; HDR off whenever a session has it on once the time came.
  if (options_.mic_after && s && !s->scripted_mic && due(options_.mic_after, false)) {
    // The flag sits in the session and not in done_, so a later session gets its microphone
    // switched on too.
    s->scripted_mic = true;
    devices::set_microphone(*s, world_, true, now());
  }
  if (options_.hdr_off_after && s && s->hdr && due(options_.hdr_off_after, false)) {
    // The local state changes along with the message to the host. Otherwise this would be sent
    // again every frame.
    s->hdr = false;
    s->client->send(varoproto::ControlMessage::make<varoproto::Kind::Hdr>({.enabled = false}));
  }
  if (options_.show_quality_after && s && s->welcomed() && due(options_.show_quality_after, done_.show_quality)) {
    done_.show_quality = true;
    s->quality_open = true;
  }
  if (options_.exit_after && due(options_.exit_after, done_.exit)) {
    done_.exit = true;
    // The session's devices let go (the window's frame back unless it sits in the corner), then
    // the host is told goodbye.
    if (s && s->client) {
      devices::stop_local_devices(*s, world_, frame, !put_away_, now());
      s->client->close();
    }
    // Marks the goodbye as sent, so neither the close handling in update() nor the destructor
    // sends another.
    closing_ = true;
    frame.command(wc::Close{});
  }
  // While any scheduled step but the resize is given, the schedule is looked at again within
  // 100 ms; without one nothing asks for these frames.
  const auto& o = options_;
  // This looks at what was given, not at what is done, so the frames keep coming after the last
  // step has run.
  if (o.screenshot || o.press || o.capture_after || o.show_quality_after || o.quality || o.zoom || o.mic_after ||
      o.hdr_off_after || o.close_after || o.resume_after || o.open_tray_after || o.open_menu_after || o.exit_after)
    frame.repaint_after(std::chrono::milliseconds(100));
}

void App::update(varoplatform::Frame& frame) {
  namespace wc = varoplatform::window_command;
  drawn_.clear();
  // The session is driven before the schedule runs, and run_scheduled() looks the session up anew,
  // so a page change made here is already seen there.
  drive_session(frame);
  run_scheduled(frame, seconds_since_start());
  // Ctrl+C or SIGTERM: the window ends as its quit does, the host told goodbye.
  if (stop_ && !closing_)
    if (auto signal = stop_->asked()) {
      VARO_INFO(kTarget, "{}: the window ends", *signal == SIGINT ? "Ctrl+C (SIGINT)" : "SIGTERM");
      quit(frame);
    }

  // A close request in a session the host has welcomed puts the window away; while the corner
  // move is pending it is refused; otherwise (also before the welcome) it ends the session and
  // closes the window.
  bool close_asked = false;
  // Several events can arrive in one frame; a single close request among them is enough.
  for (const auto& e : frame.events())
    close_asked |= std::holds_alternative<varoplatform::window_event::CloseRequested>(e);
  if (close_asked && !closing_ && session() && session()->welcomed() && !put_away_) {
    frame.command(wc::CancelClose{});
    put_away(frame);
  } else if (close_asked && !closing_ && put_away_ && put_away_->place_after) {
    frame.command(wc::CancelClose{});
  } else if (close_asked && !closing_) {
    // The close is not cancelled here, so the window goes. The devices are stopped while the
    // session is still there, before the goodbye.
    closing_ = true;
    if (Session* s = session(); s && s->client) {
      devices::stop_local_devices(*s, world_, frame, false, now());
      s->client->close();
    }
  }

  const auto& vp = frame.viewport();
  // Beside the host list, the "this PC" page: on the right in a wide window, else below.
  const bool hosts_shown = !put_away_ && std::holds_alternative<Page::Hosts>(page_.value);
  // Decided once, before drawing. A click may change the page during this frame, but the panel at
  // the end must still match the layout chosen here.
  const bool this_pc = world_.hosting && hosts_shown;
  if (world_.hosting) world_.hosting->look(this_pc);
  // The self-updater installs only while that interrupts nothing: the host list shows.
  if (world_.update_feed) world_.update_feed->may_install = hosts_shown;
  // At 1000 wide, the page gets 660 and the panel 340 beside it. At 800 by 600 there is no side
  // panel, and the panel takes the lower 300 instead.
  const float side = this_pc && vp.inner_width >= 860 ? 340 : 0;
  const float below = this_pc && side == 0 ? std::max(vp.inner_height * 0.5f, 20.0f) : 0;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(vp.inner_width - side, vp.inner_height - below));
  // Remembered because the page may change while drawing. The pops at the end must match the
  // pushes made here, whatever session() returns by then.
  const bool in_session = session() != nullptr;
  if (in_session) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    // While hdr_view is set the background is fully transparent, so it does not cover what lies
    // beneath; otherwise it is solid black.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, session()->hdr_view ? ImVec4(0, 0, 0, 0) : ImVec4(0, 0, 0, 1));
  }
  ImGui::Begin("##page", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  if (put_away_) {
    corner_frame(frame);
    // Reading the flag also clears it, so one request ends the session once.
    if (std::exchange(end_session_asked_, false)) end_session(frame);
  } else if (auto* hosts = std::get_if<Page::Hosts>(&page_.value)) {
    // Drawing only records what was asked for. The requests are carried out after it, while hosts
    // is no longer needed.
    HostListRequests out;
    std::optional<varopane::update::feed::StatusLine> update_line;
    if (world_.update_feed) {
      update_line = varopane::update::feed::status_line(*world_.update_feed);
      frame.repaint_after(std::chrono::seconds(1));  // the line follows the updater's thread
    }
    show_pairing(frame, *hosts, update_line, out);
    if (out.install_update) world_.update_feed->install_requested = true;
    if (out.forget_request && hosts_.remove(*out.forget_request)) {
      VARO_INFO(kTarget, "forgot the host {}", *out.forget_request);
      save_hosts();
    }
    // This call and the next one replace page_, and with it the object that hosts points to, so
    // they come last.
    if (out.pair_request) spawn_pairing(*out.pair_request);
    if (out.connect_request) start_connect(*out.connect_request);
  } else if (auto* connecting = std::get_if<Page::Connecting>(&page_.value)) {
    // A connect, wake or reconnect may be stopped; a pairing waits for the host's owner.
    bool cancel = false;
    show_code_check(frame, connecting->message, connecting->code, connecting->can_cancel || task_.has_value(), cancel);
    // Comes after the page was drawn, because stopping replaces the page that connecting points
    // into.
    if (cancel) stop_connecting();
  } else if (Session* s = session()) {
    // Either of the drawing calls below may set this. Acting on it once afterwards lets both
    // finish with the session still open.
    bool disconnect = false;
    update_session(frame, *s);
    show_session(frame, *s, disconnect);
    show_session_popups(frame, *s, disconnect);
    if (disconnect && s->client) {
      devices::stop_local_devices(*s, world_, frame, true, now());
      s->client->close();
    }
    // Leaving goes into the corner once the host has welcomed the session; before, it ends it.
    if (std::exchange(s->put_away_requested, false)) {
      if (s->welcomed()) put_away(frame);
      else end_session(frame);
    }
  }
  ImGui::End();
  if (in_session) {
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
  }
  // Drawn after the page's window has ended, as it fills the strip left free above: at the right
  // if side is not zero, else along the bottom at full width.
  if (this_pc)
    this_pc_panel(frame, side ? vp.inner_width - side : 0, side ? 0 : vp.inner_height - below,
                  side ? side : vp.inner_width, side ? vp.inner_height : below);
}

std::unique_ptr<varoplatform::WindowApplication> make_app(varoplatform::Frame& creation, AppParts parts) {
  return std::make_unique<App>(creation, std::move(parts));
}

}  // namespace varopane::client
