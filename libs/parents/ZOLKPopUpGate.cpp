/*
 * Runs a parental check: a card asks for a number written in words, and the digits typed into its
 * field decide how the gate closes. configure() sizes the gate, loads the refusal sound and builds
 * the card; showInView() then starts each round with a new number, an empty field and a fade in.
 * Typed text reaches shouldChangeCharacters(), which may tell the delegate and call dismiss(), or
 * call playFailSound(). Both go through fadeOut(), and the gate's alpha together with
 * _removeWhenSoundEnds decides when it is taken from its parent.
 */
#include "parents/ZOLKPopUpGate.h"

#include <algorithm>
#include <random>

#include "parents/FlexibleMargins.h"
#include "parents/GlobalFunctions.h"
#include "parents/KBKeyBoardManager.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewAnimation.h"

using platform::Color;
using platform::InterfaceOrientation;
using platform::Rect;

namespace {

constexpr double kCardWidth = 240;
constexpr double kCardHeight = 130;
constexpr double kCardLiftOnPad = 70;
constexpr const char* kGreetingKey = "Hi Parents!";
// The number goes in place of "%@", in words.
constexpr const char* kPromptKey = "Please tap below and type the number '%@'";

// The function object lives on the heap and is never destroyed, so it can still be used while the
// program's statics are being torn down. While it is empty, drawAnswer() uses randomAnswer().
std::function<int()>& answerSource() {
    static auto& source = *new std::function<int()>();
    return source;
}

// The engine is seeded once, on the first draw, and kept for the later ones. The distribution
// includes both ends, so 10 and 99 can come up too.
int randomAnswer() {
    static std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<int>(ZOLKPopUpGate::kSmallestAnswer, ZOLKPopUpGate::kLargestAnswer)(engine);
}

std::string gateLocalized(const std::string& key) {
    return platform::Bundle::mainBundle()->localizedStringForKey(key, "", "");
}

// When the named font cannot be had, the system font of the same size stands in, so the labels
// keep their intended text size.
platform::Font* font(const char* name, double size) {
    platform::Font* f = platform::Font::fontWithName(name, size);
    return f ? f : platform::Font::systemFontOfSize(size);
}

}  // namespace

void ZOLKPopUpGate::setAnswerSource(std::function<int()> source) { answerSource() = std::move(source); }

std::string ZOLKPopUpGate::numberInWords(int number) {
    static const char* const kOnes[] = {
        "",    "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
        "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
    static const char* const kTens[] = {"",      "",      "twenty",  "thirty", "forty",
                                        "fifty", "sixty", "seventy", "eighty", "ninety"};
    // Numbers the tables do not cover come back as digits: 0 gives "0" and 100 gives "100". This
    // also keeps the index into kTens at 9 or below.
    if (number < 1 || number > 99) return std::to_string(number);
    if (number < 20) return kOnes[number];
    std::string words = kTens[number / 10];
    // 73 takes kTens[7] and kOnes[3], "seventy three"; 40 leaves no remainder and stays "forty",
    // without a trailing space.
    if (number % 10) words += std::string(" ") + kOnes[number % 10];
    return words;
}

bool ZOLKPopUpGate::initWithFrame(const Rect& frame) {
    if (!View::initWithFrame(frame)) return false;
    configure();
    return true;
}

ZOLKPopUpGate::~ZOLKPopUpGate() {
    if (_orientationToken) platform::NotificationCenter::defaultCenter()->removeObserver(_orientationToken);
    // The field and the player hold this gate as their delegate and may be referenced elsewhere
    // too, so both are detached before the gate's memory goes. The player loses its delegate
    // before stop(), so stopping cannot call back into a gate that is being destroyed.
    if (_field) _field->setDelegate(nullptr);
    if (_audioPlayer) {
        _audioPlayer->setDelegate(nullptr);
        _audioPlayer->stop();
    }
}

void ZOLKPopUpGate::configure() {
    // Phones lift the answer field above the keyboard.
    if (!GlobalFunctions::isIPAD()) KBKeyBoardManager::installKeyboardManager();
    // Must come before initPopView(), which centres the card in the bounds set here.
    layoutWithOrientation(GlobalFunctions::getOrientation());
    // The observer holds the gate weakly; a strong reference here would keep the gate alive for as
    // long as it is registered, and the destructor that removes it would not run.
    platform::WeakRef<ZOLKPopUpGate> weak(this);
    _orientationToken = platform::NotificationCenter::defaultCenter()->addObserver(
        platform::kApplicationWillChangeStatusBarOrientationNotification, nullptr, nullptr,
        [weak](platform::Notification* n) {
            if (platform::Ref<ZOLKPopUpGate> gate = weak.lock()) gate->changeOrientation(n);
        });
    setBackgroundColor(Color{0, 0, 0, 0.6});

    platform::Bundle* assets = GlobalFunctions::assetsBundle();
    const std::optional<std::string> sound = assets ? assets->pathForResource("failSoundUhUh", "mp3") : std::nullopt;
    std::optional<platform::Error> error;
    if (sound) _audioPlayer = platform::AudioPlayer::audioPlayerWithContentsOfFile(*sound, &error);
    if (_audioPlayer) {
        _audioPlayer->prepareToPlay();
        _audioPlayer->setDelegate(this);
    } else {
        // The gate still works; a refusal is then silent.
        platform::log("ZOLKPopUpGate: no refusal sound (%s)",
                      error ? error->description().c_str() : "Assets.bundle/failSoundUhUh.mp3 is missing");
    }
    initPopView();
    // The gate starts out transparent, and showInView() fades it in from here.
    setAlpha(0);
}

// Centres the card in the current bounds and raises it on a pad. In bounds of 1024 by 768 the
// card's left edge is at (1024 - 240) / 2 = 392 and its top at (768 - 130) / 2 - 70 = 249. Inside,
// the header takes the first 30 points, the prompt the next 60 and the field 30 more, which leaves
// 10 free at the bottom.
void ZOLKPopUpGate::initPopView() {
    const Rect b = bounds();
    const double lift = GlobalFunctions::isIPAD() ? kCardLiftOnPad : 0;
    _popview = platform::make<platform::DrawnView>([&](platform::DrawnView& v) {
        return v.initWithFrame(
            {{(b.width() - kCardWidth) / 2, (b.height() - kCardHeight) / 2 - lift}, {kCardWidth, kCardHeight}});
    });
    _popview->setStyle({.fill = Color{1, 1, 1, 1},
                        .shadow = platform::Shadow{.offset = {2, 2}, .blur = 3, .color = Color{0, 0, 0, 0.75}}});
    addSubview(_popview.get());
    // Records the size this placement belongs to; layoutSubviews() moves the card relative to it
    // on the next change.
    _laidOutSize = b.size;
    const double w = kCardWidth;

    _headerBar = platform::make<platform::ImageView>([&](platform::ImageView& v) {
        return v.initWithFrame({{0, 0}, {w, 30}});
    });
    _headerBar->setBackgroundColor(Color{29 / 255.0, 194 / 255.0, 100 / 255.0, 1});
    _popview->addSubview(_headerBar.get());

    _greeting = platform::make<platform::Label>([&](platform::Label& l) {
        return l.initWithFrame({{35, 0}, {w - 70, 28}});
    });
    _greeting->setBackgroundColor(std::nullopt);
    _greeting->setTextAlignment(platform::TextAlignment::Center);
    _greeting->setTextColor(Color{1, 1, 1, 1});
    _greeting->setFont(font("HelveticaNeue", 23));
    _greeting->setAdjustsFontSizeToFitWidth(true);
    _greeting->setText(gateLocalized(kGreetingKey));
    _popview->addSubview(_greeting.get());

    _closeButton = platform::Button::buttonWithType(platform::Button::Type::Custom);
    _closeButton->setFrame({{w - 30, 0}, {30, 30}});
    _closeButton->setTitle("X", platform::ControlState::Normal);
    _closeButton->setTitleColor(Color{0, 0, 0, 1}, platform::ControlState::Normal);
    _closeButton->setTitleFont(font("HelveticaNeue-Light", 28));
    // The gate owns the button and the button owns this action, so a strong reference would form a
    // cycle and neither would be freed.
    platform::WeakRef<ZOLKPopUpGate> weak(this);
    _closeButton->addAction(platform::ControlEvent::TouchUpInside, [weak](platform::Control*) {
        if (platform::Ref<ZOLKPopUpGate> gate = weak.lock()) gate->dismiss();
    });
    _popview->addSubview(_closeButton.get());

    _prompt = platform::make<platform::Label>([&](platform::Label& l) { return l.initWithFrame({{0, 30}, {w, 60}}); });
    _prompt->setBackgroundColor(std::nullopt);
    _prompt->setNumberOfLines(0);
    _prompt->setLineBreakMode(platform::LineBreakMode::WordWrap);
    _prompt->setTextAlignment(platform::TextAlignment::Center);
    _prompt->setFont(font("HelveticaNeue", 15));
    _prompt->setAdjustsFontSizeToFitWidth(true);
    _popview->addSubview(_prompt.get());

    _field = platform::make<platform::TextField>([&](platform::TextField& f) {
        return f.initWithFrame({{(w - 200) / 2, 90}, {200, 30}});
    });
    _field->setBackgroundColor(std::nullopt);
    _field->setBorderStyle(platform::TextField::BorderStyle::Line);
    _field->setKeyboardType(platform::TextField::KeyboardType::NumberPad);
    _field->setDelegate(this);
    _popview->addSubview(_field.get());
    drawAnswer();
}

void ZOLKPopUpGate::drawAnswer() {
    const int drawn = answerSource() ? answerSource()() : randomAnswer();
    // Keeps the answer at two digits whatever the source returns: 5 becomes 10 and 150 becomes 99.
    // The answer check depends on this, as it does not judge the first digit and so could not
    // accept a one-digit answer.
    _answer = std::clamp(drawn, kSmallestAnswer, kLargestAnswer);
    std::string prompt = gateLocalized(kPromptKey);
    // The whole phrase is a single key, so a translation needs an entry for "seventy three" and
    // not just for its two words.
    const std::string words = gateLocalized(numberInWords(_answer));
    // A translated prompt that lacks the placeholder is shown as it stands, without the number.
    if (const auto at = prompt.find("%@"); at != std::string::npos) prompt.replace(at, 2, words);
    _prompt->setText(prompt);
}

ZOLKPopUpGateDelegate* ZOLKPopUpGate::delegate() const {
    if (_delegateIsObject && !_delegateObject.lock()) return nullptr;
    return _delegate;
}

// Finds out at run time whether the delegate is also a platform::Object. If so, a weak reference
// is kept beside the plain pointer, and delegate() returns null once the object has gone. Any
// other delegate is known by the plain pointer alone, so it must outlive the gate or be cleared
// with setDelegate(nullptr).
void ZOLKPopUpGate::setDelegate(ZOLKPopUpGateDelegate* delegate) {
    _delegate = delegate;
    auto* object = dynamic_cast<platform::Object*>(delegate);
    _delegateIsObject = object != nullptr;
    _delegateObject = platform::WeakRef<platform::Object>(object);
}

void ZOLKPopUpGate::showInView(platform::View* view) {
    if (!view) return;
    // Cleared first, so that a refusal sound still playing from the last round does not remove the
    // newly shown gate when it ends.
    _removeWhenSoundEnds = false;
    drawAnswer();
    _field->setText("");
    view->addSubview(this);
    platform::ViewAnimation::animate({.duration = kFadeDuration}, [&] { setAlpha(1); });
}

// The completion holds a strong reference, so the gate lives until the fade is over even if its
// owner lets go meanwhile. `then` runs whether or not the animation reports that it finished, so
// callers check alpha() themselves.
void ZOLKPopUpGate::fadeOut(std::function<void()> then) {
    platform::Ref<ZOLKPopUpGate> keep(this);
    platform::ViewAnimation::animate(
        {.duration = kFadeDuration}, [&] { setAlpha(0); }, [keep, then = std::move(then)](bool) { then(); });
}

void ZOLKPopUpGate::dismiss() {
    platform::WeakRef<ZOLKPopUpGate> weak(this);
    fadeOut([weak] {
        platform::Ref<ZOLKPopUpGate> gate = weak.lock();
        // A show that came in during the fade keeps the gate.
        if (gate && gate->alpha() == 0) gate->removeFromSuperview();
    });
}

void ZOLKPopUpGate::playFailSound() {
    // On the main thread, where every caller of the gate is.
    const bool playing = _audioPlayer && (_audioPlayer->setCurrentTime(0), _audioPlayer->play());
    // With a sound, removal is left to audioPlayerDidFinishPlaying(); without one, to the end of
    // the fade below. The player is rewound before play() so that a second refusal is heard from
    // its beginning.
    _removeWhenSoundEnds = playing;
    _field->resignFirstResponder();
    platform::WeakRef<ZOLKPopUpGate> weak(this);
    fadeOut([weak, playing] {
        platform::Ref<ZOLKPopUpGate> gate = weak.lock();
        // Without a sound nothing would ever end the refusal: the gate goes
        // with the fade.
        if (gate && !playing && gate->alpha() == 0) gate->removeFromSuperview();
    });
}

void ZOLKPopUpGate::audioPlayerDidFinishPlaying(platform::AudioPlayer*, bool) {
    // The flag is read and cleared in one step, so one refusal removes the gate at most once, and
    // a sound whose round was replaced by a new show does nothing.
    if (!std::exchange(_removeWhenSoundEnds, false)) return;
    // The parent may hold the last reference, so the gate is kept alive until this method returns.
    platform::Ref<ZOLKPopUpGate> keep(this);
    removeFromSuperview();
}

bool ZOLKPopUpGate::shouldChangeCharacters(platform::TextField* field, std::size_t, std::size_t,
                                           const std::string& replacement) {
    // The first digit is never judged alone, nor is a deletion.
    if (field->text().empty() || replacement.empty()) return true;
    // With 73 as the answer and "7" in the field, typing "3" makes "73" and passes, while "4"
    // makes "74" and is refused.
    const std::string candidate = field->text() + replacement;
    if (candidate == std::to_string(_answer)) {
        // The delegate may drop its reference to the gate inside the callback, and dismiss() still
        // has to run on it afterwards.
        platform::Ref<ZOLKPopUpGate> keep(this);
        field->setText(candidate);
        if (ZOLKPopUpGateDelegate* d = delegate()) d->popupGateDidEnterCorrectAnswer();
        dismiss();
        // The field already shows the answer; letting the edit through too
        // would repeat its last digit.
        return false;
    }
    playFailSound();
    return true;
}

void ZOLKPopUpGate::touchesBegan(const platform::TouchSet&, platform::Event*) {
    _field->resignFirstResponder();
    dismiss();
}

// Works from the longer and shorter side rather than from width and height, so repeated calls give
// the same result: 320 by 480 becomes 480 by 320 in landscape and stays so on a second call. An
// orientation that is not one of the two landscape ones is laid out as portrait.
void ZOLKPopUpGate::layoutWithOrientation(InterfaceOrientation orientation) {
    const Rect b = bounds();
    const double longSide = std::max(b.width(), b.height()), shortSide = std::min(b.width(), b.height());
    const bool landscape =
        orientation == InterfaceOrientation::LandscapeLeft || orientation == InterfaceOrientation::LandscapeRight;
    setFrame(landscape ? Rect{{0, 0}, {longSide, shortSide}} : Rect{{0, 0}, {shortSide, longSide}});
    layoutIfNeeded();
}

// The notification is sent before the status bar turns, so the coming orientation is read from its
// user info instead of being asked for.
void ZOLKPopUpGate::changeOrientation(platform::Notification* notification) {
    const auto value = notification->userInfo()[platform::kApplicationStatusBarOrientationUserInfoKey].integerValue();
    layoutWithOrientation(static_cast<InterfaceOrientation>(value));
}

void ZOLKPopUpGate::layoutSubviews() {
    // The card keeps its size and its relative place.
    if (_popview) keepRelativePlace(_popview.get(), _laidOutSize, bounds().size);
    // Updated even before the card exists, since configure() triggers a layout first; the next
    // change is then measured from the latest size.
    _laidOutSize = bounds().size;
}
