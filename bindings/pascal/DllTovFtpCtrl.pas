{ DllTovFtpCtrl for Free Pascal and Delphi: the four exports, their result
  and reason numbers, and the 436-byte GroupEntry record.

  Every export uses the C calling convention (cdecl), also on 32-bit
  Windows. Texts are bytes in no encoding: PAnsiChar in, AnsiChar arrays
  out; a field the server filled to its whole width has no NUL, so read each
  one with EntryText. }
unit DllTovFtpCtrl;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  TovLibrary = 'DllTovFtpCtrl.dll';
{$ELSE}
  TovLibrary = 'DllTovFtpCtrl';
{$ENDIF}

  TOV_RESULT_OK = 0;
  TOV_RESULT_NO_SESSION = 1;
  TOV_RESULT_FAILED = 2;
  TOV_RESULT_MORE_RECORDS = 3;

  TOV_FAILURE_NONE = 0;
  TOV_FAILURE_BAD_ARGUMENTS = 1;
  TOV_FAILURE_SETTINGS = 2;
  TOV_FAILURE_CONNECTION_REFUSED = 3;
  TOV_FAILURE_CONNECTION_TIMED_OUT = 4;
  TOV_FAILURE_CONNECTION_FAILED = 5;
  TOV_FAILURE_NO_GREETING = 6;
  TOV_FAILURE_NOT_FTP_SERVER = 7;
  TOV_FAILURE_LOGIN_REFUSED = 8;
  TOV_FAILURE_CONNECTION_LOST = 9;
  TOV_FAILURE_PASSIVE_REFUSED = 10;
  TOV_FAILURE_DATA_CONNECTION = 11;
  TOV_FAILURE_TRANSFER_CUT = 12;
  TOV_FAILURE_QUERY_REFUSED = 13;
  TOV_FAILURE_NOT_FOUND = 14;
  TOV_FAILURE_TOO_MANY_RECORDS = 15;
  TOV_FAILURE_BAD_RESPONSE = 16;

type
  { One element of a listing: character arrays only, 436 bytes. }
  TGroupEntry = packed record
    Name: array[0..67] of AnsiChar;
    Text16A: array[0..15] of AnsiChar;
    Text256: array[0..255] of AnsiChar;
    Key32: array[0..31] of AnsiChar;
    Id24: array[0..23] of AnsiChar;
    Address: array[0..23] of AnsiChar;
    Reserved16: array[0..15] of AnsiChar;
  end;
  PGroupEntry = ^TGroupEntry;
  { Room for an address: 24 characters and the NUL. }
  TTovAddress = array[0..24] of AnsiChar;

function TOVGetAddress(server, id, key: PAnsiChar; address: PAnsiChar): Integer;
  cdecl; external TovLibrary name 'TOVGetAddress';
function TOVGetGroupList(server, name: PAnsiChar; var count: Integer;
  entries: PGroupEntry): Integer; cdecl; external TovLibrary name 'TOVGetGroupList';
function TOVGetGroupListBounded(server, name: PAnsiChar; entries: PGroupEntry;
  capacity: Integer; var count: Integer; var total: Integer): Integer;
  cdecl; external TovLibrary name 'TOVGetGroupListBounded';
function TOVGetLastFailure(text: PAnsiChar; textSize: Integer): Integer;
  cdecl; external TovLibrary name 'TOVGetLastFailure';

{ A text field up to its first NUL or its whole width. }
function EntryText(const field: array of AnsiChar): AnsiString;
{ The calling thread's last failure: its reason, and its text in text. }
function TovLastFailure(out text: AnsiString): Integer;

implementation

function EntryText(const field: array of AnsiChar): AnsiString;
var
  length: Integer;
begin
  length := 0;
  while (length <= High(field)) and (field[length] <> #0) do
    Inc(length);
  SetString(Result, PAnsiChar(@field[0]), length);
end;

function TovLastFailure(out text: AnsiString): Integer;
var
  buffer: array[0..255] of AnsiChar;
begin
  Result := TOVGetLastFailure(@buffer[0], SizeOf(buffer));
  text := AnsiString(PAnsiChar(@buffer[0]));
end;

initialization
  Assert(SizeOf(TGroupEntry) = 436);
end.
