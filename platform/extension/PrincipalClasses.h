#pragma once

#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace tw::platform {

// The bundle key that names an extension program's principal class.
inline constexpr const char* principalClassKey = "NSExtensionPrincipalClass";

// The principal classes an extension program registered, by name, for one kind of factory:
// filled while the program's static objects are made (before main), as the platform's runtime
// knows the classes of a loaded image, and read-only afterwards. A second class of the same name
// ends the program at start.
template <typename Factory>
class PrincipalClasses {
 public:
  // A static object of the program's own source registers its class.
  struct Registration {
    Registration(std::string name, Factory factory) { add(std::move(name), std::move(factory)); }
  };

  static void add(std::string name, Factory factory) {
    if (!classes().emplace(name, std::move(factory)).second) {
      std::cerr << "the principal class " << name << " is registered twice\n";
      std::terminate();
    }
  }

  // Null when no class of that name was registered.
  static const Factory* find(std::string_view name) {
    const auto found = classes().find(name);
    return found == classes().end() ? nullptr : &found->second;
  }

 private:
  static std::map<std::string, Factory, std::less<>>& classes() {
    static std::map<std::string, Factory, std::less<>> registered;
    return registered;
  }
};

}  // namespace tw::platform
