/* Debian's static libcurl is built with Kerberos (GSS-API), LDAP and RTMP,
 * whose libraries ship no static archive. The helper programs restrict libcurl
 * to http and https and never ask for Negotiate authentication, so none of
 * these is ever reached; they stand in for the missing archives and fail as
 * the real ones would when a back-end is unavailable. */
#include <stdint.h>
#include <stddef.h>

typedef uint32_t om_uint32;
#define GSS_FAILURE ((om_uint32)13u << 16)
#define LDAP_NOT_SUPPORTED (-12)

void* GSS_C_NT_HOSTBASED_SERVICE = NULL;

#define GSS_STUB(name) \
    om_uint32 name(om_uint32* minor) { if (minor) *minor = 0; return GSS_FAILURE; }
GSS_STUB(gss_delete_sec_context)
GSS_STUB(gss_display_name)
GSS_STUB(gss_display_status)
GSS_STUB(gss_import_name)
GSS_STUB(gss_init_sec_context)
GSS_STUB(gss_inquire_context)
GSS_STUB(gss_release_buffer)
GSS_STUB(gss_release_name)
GSS_STUB(gss_unwrap)
GSS_STUB(gss_wrap)

#define FAIL_STUB(name, value) int name(void) { return value; }
#define VOID_STUB(name) void name(void) {}
FAIL_STUB(ldap_abandon_ext, LDAP_NOT_SUPPORTED)
FAIL_STUB(ldap_get_attribute_ber, LDAP_NOT_SUPPORTED)
FAIL_STUB(ldap_get_dn_ber, LDAP_NOT_SUPPORTED)
FAIL_STUB(ldap_get_option, LDAP_NOT_SUPPORTED)
FAIL_STUB(ldap_init_fd, LDAP_NOT_SUPPORTED)
FAIL_STUB(ldap_msgfree, LDAP_NOT_SUPPORTED)
FAIL_STUB(ldap_msgtype, LDAP_NOT_SUPPORTED)
FAIL_STUB(ldap_parse_result, LDAP_NOT_SUPPORTED)
FAIL_STUB(ldap_parse_sasl_bind_result, LDAP_NOT_SUPPORTED)
FAIL_STUB(ldap_pvt_url_scheme2proto, -1)
FAIL_STUB(ldap_result, -1)
FAIL_STUB(ldap_sasl_bind, LDAP_NOT_SUPPORTED)
FAIL_STUB(ldap_search_ext, LDAP_NOT_SUPPORTED)
FAIL_STUB(ldap_set_option, LDAP_NOT_SUPPORTED)
FAIL_STUB(ldap_start_tls, LDAP_NOT_SUPPORTED)
FAIL_STUB(ldap_unbind_ext, LDAP_NOT_SUPPORTED)
FAIL_STUB(ldap_url_parse, LDAP_NOT_SUPPORTED)
FAIL_STUB(ber_sockbuf_add_io, -1)
const char* ldap_err2string(int err) { (void)err; return "LDAP is not available"; }
VOID_STUB(ldap_free_urldesc)
VOID_STUB(ldap_memfree)
VOID_STUB(ber_bvfree)
VOID_STUB(ber_free)
VOID_STUB(ber_memfree)
VOID_STUB(ber_memvfree)

void* RTMP_Alloc(void) { return NULL; }
FAIL_STUB(RTMP_Connect1, 0)
FAIL_STUB(RTMP_ConnectStream, 0)
FAIL_STUB(RTMP_Read, -1)
FAIL_STUB(RTMP_SetupURL, 0)
FAIL_STUB(RTMP_Write, -1)
VOID_STUB(RTMP_Close)
VOID_STUB(RTMP_Free)
VOID_STUB(RTMP_Init)
VOID_STUB(RTMP_SetBufferMS)
