#include "game/KnotterbeastAppDelegate.h"

#include "game/Sound.h"

KnotterbeastAppDelegate* KnotterbeastAppDelegate::shared() {
    return dynamic_cast<KnotterbeastAppDelegate*>(platform::Application::sharedApplication()->delegate());
}
