// The compiled parts of Boost.JSON. The program uses only the streaming
// parser, which needs its error codes and its stack; leaving out the value
// types and the serializer keeps the Windows executable small. Test tools
// that compare with the whole library define DORVEL_FULL_JSON.
#ifdef DORVEL_FULL_JSON
#include <boost/json/src.hpp>
#else
#include <boost/json/error.hpp>
#include <boost/json/impl/error.ipp>
#include <boost/json/detail/impl/except.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/shared_resource.ipp>
#endif
