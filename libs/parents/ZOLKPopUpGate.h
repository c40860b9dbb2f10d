// The parents gate: a pop-up that keeps children out of a grown-up area. It
// dims the screen and shows a small white card that greets the parents and
// asks them to type a two-digit number written out in words; typing its two
// digits tells the delegate and closes the gate, typing anything else plays a
// short refusal sound and closes it. A new number is drawn every time the
// gate is shown, so the answer cannot be learnt by heart.
//
//   auto gate = platform::make<ZOLKPopUpGate>([&](ZOLKPopUpGate& g) { return g.initWithFrame(root->bounds()); });
//   gate->setDelegate(this);          // weak
//   gate->showInView(root);           // fades in over 0.5 s
//
//   first digit           accepted without judging
//   second digit          the answer: delegate told, gate fades out and goes
//                         anything else: refusal sound, gate fades out and goes
//                         (when the sound has ended, or with the fade without one)
//   close button, a touch on the dimmed area or the card
//                         gate fades out and goes; the delegate hears nothing
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/media/AudioPlayer.h"
#include "platform/ui/ViewController.h"
#include "platform/widgets/Button.h"
#include "platform/widgets/ImageView.h"
#include "platform/widgets/Label.h"
#include "platform/widgets/TextField.h"

class ZOLKPopUpGateDelegate {
public:
    virtual ~ZOLKPopUpGateDelegate() = default;
    // Optional: the default does nothing.
    virtual void popupGateDidEnterCorrectAnswer() {}
};

class ZOLKPopUpGate : public platform::View, public platform::TextFieldDelegate, public platform::AudioPlayerDelegate {
public:
    static constexpr double kFadeDuration = 0.5;
    static constexpr int kSmallestAnswer = 10;
    static constexpr int kLargestAnswer = 99;

    bool initWithFrame(const platform::Rect& frame) override;
    void configure();
    void initPopView();

    // Draws a new number, empties the field, adds the gate to `view` and
    // fades it in.
    void showInView(platform::View* view);
    // Fades the gate out and then takes it from its parent.
    void dismiss();
    // Plays the refusal sound, closes the keyboard and fades the gate out.
    void playFailSound();
    void layoutWithOrientation(platform::InterfaceOrientation orientation);
    void changeOrientation(platform::Notification* notification);

    // The number asked for now.
    int answer() const { return _answer; }
    // Chooses the numbers (from kSmallestAnswer to kLargestAnswer) for the
    // gates shown from now on; an empty function goes back to the random
    // draw. For tests.
    static void setAnswerSource(std::function<int()> source);
    // "seventy three" for 73; numbers from 1 to 99.
    static std::string numberInWords(int number);

    // TextFieldDelegate: the answer check. Every edit is let through but the
    // right answer, which the gate puts into the field itself.
    bool shouldChangeCharacters(platform::TextField* field, std::size_t location, std::size_t length,
                                const std::string& replacement) override;
    // AudioPlayerDelegate: the refusal has been heard; the gate goes.
    void audioPlayerDidFinishPlaying(platform::AudioPlayer* player, bool successfully) override;
    void touchesBegan(const platform::TouchSet& touches, platform::Event* event) override;
    void layoutSubviews() override;

    platform::DrawnView* popview() const { return _popview.get(); }
    platform::TextField* field() const { return _field.get(); }
    platform::Label* greetingLabel() const { return _greeting.get(); }
    platform::Label* promptLabel() const { return _prompt.get(); }
    platform::Button* closeButton() const { return _closeButton.get(); }
    platform::AudioPlayer* audioPlayer() const { return _audioPlayer.get(); }
    // Weak: a delegate that is an object and has gone is skipped.
    ZOLKPopUpGateDelegate* delegate() const;
    void setDelegate(ZOLKPopUpGateDelegate* delegate);

protected:
    ~ZOLKPopUpGate() override;

private:
    void drawAnswer();
    void fadeOut(std::function<void()> then);

    platform::Ref<platform::DrawnView> _popview;
    platform::Ref<platform::TextField> _field;
    platform::Ref<platform::Label> _greeting;
    platform::Ref<platform::Label> _prompt;
    platform::Ref<platform::Button> _closeButton;
    platform::Ref<platform::ImageView> _headerBar;
    platform::Ref<platform::AudioPlayer> _audioPlayer;
    ZOLKPopUpGateDelegate* _delegate = nullptr;
    platform::WeakRef<platform::Object> _delegateObject;  // set when the delegate is an object
    bool _delegateIsObject = false;
    platform::ObserverToken _orientationToken;
    int _answer = 0;
    // A refusal is playing: the gate goes when it ends.
    bool _removeWhenSoundEnds = false;
    // The size the card was last placed for.
    platform::Size _laidOutSize;
};
