/*
 * Selects and stops engines through their common interface, with list order deciding between
 * running engines and the sequence of stops.
 */
#include "core/engine/engine.h"

namespace vostrel::engine {

const ErrorKind kWrongInputs{"引擎启动参数不匹配"};

EngineStatus xrayForm(EngineStatus s) {
  s.CoreInstalled = false;
  s.Version.clear();
  if (s.Nodes.empty() && !s.NodeName.empty()) s.Nodes.push_back(s.NodeName);
  return s;
}

Engine* Engines::find(std::string_view name) const {
  for (Engine* e : list_) {
    if (e->Name() == name) return e;
  }
  return nullptr;
}

Engine* Engines::current() const {
  if (list_.empty()) return nullptr;
  // The default engine needs no test: it is the answer whenever no later one runs.
  for (size_t i = 1; i < list_.size(); ++i) {
    if (list_[i]->Running()) return list_[i];
  }
  return list_.front();
}

void Engines::stopOthers(std::string_view keep) const {
  for (Engine* e : list_) {
    if (e->Name() != keep) (void)e->Stop();
  }
}

Status Engines::stopAll() const {
  Status first;
  for (Engine* e : list_) {
    auto st = e->Stop();
    // Once `first` holds an error, later ones are dropped.
    if (first && !st && !Is(st.error(), e->NotRunning())) first = st;
  }
  return first;
}

}  // namespace vostrel::engine
