{ Runs the Pascal unit against a directory server: old and extended calls,
  and the reason of each failure. Used by scripts/test-stages/45-bindings.sh.
    check_pascal SERVER REFUSED_ADDR RETR451_ADDR NODATA_ADDR }
program check_pascal;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

uses
  SysUtils, DllTovFtpCtrl;

var
  failures: Integer = 0;

procedure Check(const what: string; condition: Boolean; const detail: string = '');
begin
  if condition then Write('ok: ') else Write('FAILED: ');
  if detail <> '' then WriteLn(what, ' (', detail, ')') else WriteLn(what);
  if not condition then Inc(failures);
end;

procedure ExpectReason(const what: string; result, wantResult, wantReason: Integer);
var
  text: AnsiString;
  reason: Integer;
begin
  reason := TovLastFailure(text);
  Check(what, (result = wantResult) and (reason = wantReason),
        Format('result %d, reason %d: %s', [result, reason, text]));
end;

function SetEnv(name, value: PAnsiChar; overwrite: Integer): Integer;
  cdecl; external 'c' name 'setenv';
function UnsetEnv(name: PAnsiChar): Integer; cdecl; external 'c' name 'unsetenv';

var
  server, refused, retr451, noData: AnsiString;
  address: TTovAddress;
  entries: array[0..63] of TGroupEntry;
  count, total, result: Integer;
begin
  server := ParamStr(1);
  refused := ParamStr(2);
  retr451 := ParamStr(3);
  noData := ParamStr(4);

  result := TOVGetAddress(PAnsiChar(server), 'gw-01', 'alpha', @address[0]);
  Check('address found', (result = TOV_RESULT_OK) and (AnsiString(PAnsiChar(@address[0])) = '192.0.2.10'));
  ExpectReason('no failure after a success', result, TOV_RESULT_OK, TOV_FAILURE_NONE);

  result := TOVGetGroupListBounded(PAnsiChar(server), 'lab', @entries[0], Length(entries), count, total);
  Check('whole listing through the bounded call', (result = TOV_RESULT_OK) and (count = 48) and (total = 48),
        Format('result %d, %d of %d', [result, count, total]));
  Check('entries in order', (EntryText(entries[0].Id24) = 'LAB-01') and (EntryText(entries[47].Text16A) = 'spare'));
  SetEnv('TOV_MAX_GROUP_ENTRIES', '64', 1);
  result := TOVGetGroupList(PAnsiChar(server), 'office', count, @entries[0]);
  UnsetEnv('TOV_MAX_GROUP_ENTRIES');
  Check('listing through TOVGetGroupList', (result = TOV_RESULT_OK) and (count >= 2), IntToStr(count));
  result := TOVGetGroupListBounded(PAnsiChar(server), 'lab', @entries[0], 5, count, total);
  Check('bounded: too many for the array', (count = 5) and (total = 48), Format('%d of %d', [count, total]));
  ExpectReason('bounded: reason too many records', result, TOV_RESULT_MORE_RECORDS, TOV_FAILURE_TOO_MANY_RECORDS);

  ExpectReason('not found', TOVGetAddress(PAnsiChar(server), 'no-such', 'x', @address[0]),
               TOV_RESULT_FAILED, TOV_FAILURE_NOT_FOUND);
  ExpectReason('refused connection', TOVGetAddress(PAnsiChar(refused), 'gw-01', nil, @address[0]),
               TOV_RESULT_NO_SESSION, TOV_FAILURE_CONNECTION_REFUSED);
  ExpectReason('451 from the server', TOVGetAddress(PAnsiChar(retr451), 'gw-01', nil, @address[0]),
               TOV_RESULT_FAILED, TOV_FAILURE_QUERY_REFUSED);
  ExpectReason('data port blocked', TOVGetAddress(PAnsiChar(noData), 'gw-01', nil, @address[0]),
               TOV_RESULT_FAILED, TOV_FAILURE_DATA_CONNECTION);
  ExpectReason('neither id nor key', TOVGetAddress(PAnsiChar(server), nil, nil, @address[0]),
               TOV_RESULT_FAILED, TOV_FAILURE_BAD_ARGUMENTS);
  SetEnv('TOV_LOGIN_PASSWORD', 'not-the-password', 1);
  ExpectReason('login refused', TOVGetAddress(PAnsiChar(server), 'gw-01', nil, @address[0]),
               TOV_RESULT_NO_SESSION, TOV_FAILURE_LOGIN_REFUSED);
  UnsetEnv('TOV_LOGIN_PASSWORD');

  WriteLn('Pascal binding: ', failures, ' failed');
  if failures <> 0 then Halt(1);
end.
