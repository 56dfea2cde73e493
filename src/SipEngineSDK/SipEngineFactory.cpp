#include "SipEngineSDK/SipEngine.h"
#include "SipEngineSDK/SofiaEngine.h"

namespace client {

SipEngine* SipEngineFactory::Create(Config& config) { return new SofiaEngine(config); }

void SipEngineFactory::Delete(SipEngine*& engine) {
    SipEngine* gone = engine;
    engine = nullptr;
    // Every engine this factory makes is a SofiaEngine.
    SofiaEngine::release(static_cast<SofiaEngine*>(gone));
}

}  // namespace client
