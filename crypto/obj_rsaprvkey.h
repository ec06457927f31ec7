#pragma once
// RSA private key objects. The private key of a token key lives in its container only: after the
// import the object keeps none of the private components.

#include "crypto/obj_rsakey.h"

namespace keycore {

class CP11Obj_RSAPrvKey : public CP11RSAKeyObj {
public:
    explicit CP11Obj_RSAPrvKey(CK_SLOT_ID slotId = 0);

    CK_RV CreateDefaultAttrs() override;
    // A null mechanism: CKR_ARGUMENTS_BAD; the mechanism check; slot (CKR_SLOT_ID_INVALID) and token
    // (CKR_DEVICE_REMOVED). A token with hardware CKM_RSA_PKCS: CKR_OK with nothing loaded; otherwise all
    // eight components are loaded (CKR_GENERAL_ERROR when one is absent).
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMech) override;
    // Checks the components (CKR_TEMPLATE_INCONSISTENT), normalises D for a consistent key, sends the key
    // to the token into the container of a key with the same modulus or a new one, then stores the
    // container name and empties the six private components. The caller holds the slot lock.
    CK_RV ImportKeyToToken() override;
    // CKA_DECRYPT: TRUE 2, FALSE 5, absent or not one byte 0.
    CK_ULONG GetKeyUsageCode() const override;

    // The private-key operations. A token key works in its container on the token (the pair of the
    // key's usage); a session key (CKA_TOKEN FALSE) in software, blinded, with the eight components of
    // its attributes. TRUE with the k-byte result and *pulOutLen = k; FALSE otherwise, and
    // GetLastOperationError() tells why (CKR_ARGUMENTS_BAD, CKR_DATA_LEN_RANGE, CKR_BUFFER_TOO_SMALL with
    // *pulOutLen = k, CKR_DEVICE_REMOVED, CKR_DEVICE_ERROR, CKR_GENERAL_ERROR). The caller holds the
    // slot lock.
    // Type-1 padding of the data (at most k - 11 bytes, e.g. a DigestInfo), then the operation.
    CK_BBOOL Sign_Pad_PKCS(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);
    // The data (at most k bytes, e.g. a PSS or X9.31 encoding) right-aligned in a zeroed k-byte block.
    CK_BBOOL Sign_Pad_None(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);
    // One k-byte block, no unpadding.
    CK_BBOOL Decrypt_Pad_None(const CK_BYTE* pBlock, CK_ULONG ulBlockLen, CK_BYTE* pOut, CK_ULONG* pulOutLen);

protected:
    CK_ATTRIBUTE_TYPE SignatureUsageType() const override { return CKA_SIGN; }
    CK_ATTRIBUTE_TYPE ExchangeUsageType() const override { return CKA_DECRYPT; }

private:
    CK_RV CheckAndLoadComponents(CK_ULONG* pulModulusLen);
    CK_RV NormalisePrivateExponent();
    // The private-key operation of one k-byte block, on the token or in software.
    CK_RV PrivateOperation(const CK_BYTE* pBlock, CK_ULONG ulBlockLen, CK_BYTE* pOut, CK_ULONG* pulOutLen);
    CK_RV TokenPrivateOperation(const CK_BYTE* pBlock, CK_ULONG ulBlockLen, CK_BYTE* pOut, CK_ULONG* pulOutLen);
    CK_RV SoftwarePrivateOperation(const CK_BYTE* pBlock, CK_ULONG ulBlockLen, CK_BYTE* pOut);
    // Loads the eight components of a session key and checks that they make one key.
    CK_RV LoadPrivateKey();
};

} // namespace keycore
