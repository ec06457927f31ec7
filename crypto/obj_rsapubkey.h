#pragma once
// RSA public key objects.

#include "crypto/obj_rsakey.h"

#include <vector>

namespace keycore {

class CP11Obj_RSAPubKey : public CP11RSAKeyObj {
public:
    explicit CP11Obj_RSAPubKey(CK_SLOT_ID slotId = 0);

    CK_RV CreateDefaultAttrs() override;
    // A null mechanism: CKR_ARGUMENTS_BAD; the mechanism check (OAEP parameter of 40 bytes); then N and
    // E from CKA_MODULUS and CKA_PUBLIC_EXPONENT (CKR_GENERAL_ERROR when absent).
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMech) override;
    // Gives a new token public key a container: the one of a key object with the same modulus, else a
    // new one with a random name. Sets CKA_MODULUS_BITS and CKA_CONTAINER_NAME (without terminator).
    // CKR_TEMPLATE_INCONSISTENT (no modulus or exponent), CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT,
    // CKR_GENERAL_ERROR. The caller holds the slot lock.
    CK_RV ImportKeyToToken() override;
    // CKA_ENCRYPT: TRUE 1, FALSE 4, absent or not one byte 0.
    CK_ULONG GetKeyUsageCode() const override;

    // The public-key operation of one k-byte block on the token, with the pair of the key's container.
    // *pulOutLen: capacity in, result length out. CKR_ARGUMENTS_BAD (a missing buffer),
    // CKR_DATA_LEN_RANGE (not k bytes), CKR_GENERAL_ERROR (no container name, no usage attributes),
    // CKR_SLOT_ID_INVALID, CKR_DEVICE_REMOVED, CKR_DEVICE_ERROR (container not opened, command refused),
    // CKR_BUFFER_TOO_SMALL. The caller holds the slot lock.
    CK_RV Encrypt_Pad_None(const CK_BYTE* pBlock, CK_ULONG ulBlockLen, CK_BYTE* pOut, CK_ULONG* pulOutLen);

    // The verifications run in software with the object's modulus and exponent; the signature must be
    // k bytes. CKR_OK or CKR_SIGNATURE_INVALID unless stated.
    // Type-1 block of the data (any number of FF bytes); CKR_GENERAL_ERROR when k < n + 3 or the
    // public operation fails.
    CK_RV Verify_Pad_PKCS(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, const CK_BYTE* pData, CK_ULONG ulDataLen);
    // The recovered value equals the data up to leading zero bytes; CKR_DATA_LEN_RANGE when the lengths
    // without them differ.
    CK_RV Verify_Pad_None(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, const CK_BYTE* pData, CK_ULONG ulDataLen);
    // The whole recovered block (padding included), k bytes. A null pOut asks for the length;
    // CKR_BUFFER_TOO_SMALL (with the length needed), CKR_ARGUMENTS_BAD (no length).
    CK_RV VerifyRecover_Pad_PKCS(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CK_BYTE* pOut,
                                 CK_ULONG* pulOutLen);
    // The recovered value without its leading zero bytes; otherwise as above.
    CK_RV VerifyRecover_Pad_None(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CK_BYTE* pOut,
                                 CK_ULONG* pulOutLen);
    // EMSA-PSS of the message hash with the named digest; a salt length of 0 accepts any salt length.
    CK_RV Verify_Pad_PSS(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, const CK_BYTE* pHash, CK_ULONG ulHashLen,
                         CK_MECHANISM_TYPE hashMech, CK_ULONG ulSaltLen);
    // The X9.31 block carries exactly the data; CKR_GENERAL_ERROR when the block is not X9.31. A signature
    // given as n - s (X9.31 lets the signer give the smaller of the two) is accepted as well.
    CK_RV Verify_Pad_X931(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, const CK_BYTE* pData, CK_ULONG ulDataLen);
    // As Verify_Pad_X931 with the SHA-1 digest of the data followed by 0x33.
    CK_RV Verify_SHA1_X931(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, const CK_BYTE* pData,
                           CK_ULONG ulDataLen);

protected:
    CK_ATTRIBUTE_TYPE SignatureUsageType() const override { return CKA_VERIFY; }
    CK_ATTRIBUTE_TYPE ExchangeUsageType() const override { return CKA_ENCRYPT; }

private:
    // The public-key operation on a k-byte signature into *pRecovered (k bytes). CKR_GENERAL_ERROR
    // when there is no key, the length is wrong, or the value is not below the modulus.
    CK_RV PublicOperation(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, std::vector<CK_BYTE>* pRecovered);
    // *pValue := N - *pValue at the same length; false when that is not a positive number.
    bool ComplementToModulus(std::vector<CK_BYTE>* pValue) const;
};

} // namespace keycore
