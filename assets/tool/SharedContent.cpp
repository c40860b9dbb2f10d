// The shared content: everything the game and the parents section open
// from the bundle except the animals' clips, timings and balloon pictures.
#include "assets/tool/SharedContent.h"
#include "assets/tool/BundleUtil.h"

namespace knot_assets {

void buildSharedContent(const BundleContext& context) {
    using namespace shared;
    progress("shared: application files");
    buildApplicationFiles(context);
    progress("shared: splash screen");
    buildSplashContent(context);
    progress("shared: intro movie");
    buildIntroContent(context);
    progress("shared: hints");
    buildHintSheets(context);
    progress("shared: moves and pop, pictures");
    buildMovesPopImages(context);
    buildPictures(context);
    progress("shared: particles");
    buildParticles(context);
    progress("shared: parents section");
    buildParentsFiles(context);
    progress("shared: advertisement and cross-promotion");
    buildAdContent(context);
    progress("shared: sounds");
    buildSounds(context);
}

}  // namespace knot_assets
