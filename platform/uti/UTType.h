#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::platform {

// A uniform type: an identifier with the MIME type and file-name extensions that stand for it
// and the types it conforms to ("a folder is a directory", "a JPEG image is data"). The types
// of extensions and MIME types come from the same built-in table as MimeTypes, so the two never
// disagree, and every process and machine answers alike.
//
// Conformance is reflexive and transitive: item <- data <- every file type of the table and the
// alias file; item <- directory <- folder and package <- the package types of the table; item
// <- symbolic link. An extension or MIME type the table does not know gets a dynamic type that
// conforms to the type it was asked for, as the system's type database does.
//
// A value type; the named types are constants that may be read from any thread.
class UTType {
 public:
  static const UTType& item();          // "public.item"
  static const UTType& data();          // "public.data", MIME "application/octet-stream"
  static const UTType& directory();     // "public.directory"
  static const UTType& folder();        // "public.folder"
  static const UTType& package();       // "com.apple.package"
  static const UTType& symbolicLink();  // "public.symlink"
  static const UTType& aliasFile();     // "com.apple.alias-file"

  // The type of a file-name extension (without the dot, ASCII letter case ignored): the
  // table's type when it knows the extension, whatever that type conforms to (a package
  // extension answers a package type even when data is asked for: callers check conformance);
  // else a dynamic type with that extension that conforms to `conformingTo`. Nullopt for an
  // empty extension.
  static std::optional<UTType> forExtension(std::string_view extension,
                                            const UTType& conformingTo = data());

  // The type of a MIME type (ASCII letter case ignored): "application/octet-stream" is data;
  // a MIME type of the table gives the type of its extensions; any other a dynamic type with
  // that MIME type that conforms to `conformingTo`. Nullopt for an empty text.
  static std::optional<UTType> forMIMEType(std::string_view mimeType,
                                           const UTType& conformingTo = data());

  const std::string& identifier() const { return identifier_; }
  const std::optional<std::string>& preferredMIMEType() const { return mimeType_; }
  // Lower case, without dots, in the table's order.
  const std::vector<std::string>& fileExtensions() const { return extensions_; }
  bool isDynamic() const { return identifier_.starts_with("dyn."); }

  // Whether this type is `other` or one of its subtypes.
  bool conforms(const UTType& other) const;

  // Types are equal when their identifiers are.
  bool operator==(const UTType& other) const { return identifier_ == other.identifier_; }

 private:
  UTType(std::string identifier, std::optional<std::string> mimeType,
         std::vector<std::string> extensions, const UTType* parent);

  std::string identifier_;
  std::optional<std::string> mimeType_;
  std::vector<std::string> extensions_;
  std::vector<std::string> lineage_;  // this identifier, then its supertypes' up to the item
};

}  // namespace tw::platform
