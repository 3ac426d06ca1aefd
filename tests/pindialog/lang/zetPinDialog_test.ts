<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- A test-only translation: each text marked so that a test sees which context served it. -->
<TS version="2.1" language="de">
<context>
    <name>VerifyPinSig</name>
    <message><source>Verify User PIN</source><translation>[VerifyPinSig] Verify User PIN</translation></message>
    <message><source>Enter Your User PIN</source><translation>[VerifyPinSig] Enter Your User PIN</translation></message>
    <message><source>Close</source><translation>[VerifyPinSig] Close</translation></message>
</context>
<context>
    <name>VerifyPin3Des</name>
    <message><source>Challenge Data</source><translation>[VerifyPin3Des] Challenge Data</translation></message>
</context>
<context>
    <name>InitPin</name>
    <message><source>Calvorant User PIN</source><translation>[InitPin] Calvorant User PIN</translation></message>
</context>
<context>
    <name>ChangePin</name>
    <message><source>Calvorant Change User PIN</source><translation>[ChangePin] Calvorant Change User PIN</translation></message>
    <message><source>Change</source><translation>[ChangePin] Change</translation></message>
</context>
<context>
    <name>UnlockPin</name>
    <message><source>Calvorant Unlock User PIN</source><translation>[UnlockPin] Calvorant Unlock User PIN</translation></message>
</context>
<context>
    <name>CardSettings</name>
    <message><source>Continue</source><translation>[CardSettings] Continue</translation></message>
</context>
<context>
    <name>QDialog</name>
    <message><source>Failed to change the PIN value</source><translation>[QDialog] Failed to change the PIN value</translation></message>
</context>
</TS>
